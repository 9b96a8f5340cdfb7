// Message text utilities, MIME helpers and user-id local parts.
#include <gtest/gtest.h>

#include <QStringList>

#include "messages/attachments/mime_types.h"
#include "messages/matrix_ids.h"
#include "messages/message_text.h"
#include "tests/support/qt_test_text.h"


namespace kiv::messenger {
namespace {

QString rep(const QString& s, int n) { return s.repeated(n); }

// Uses EXPECT, not ASSERT, so every piece that is too long is reported and the calling test still
// runs its own checks afterwards.
void expectPiecesFit(const QStringList& pieces) {
  for (const QString& p : pieces) EXPECT_LE(p.size(), kMaxMessageBodyLength);
}

// ---- splitMessageBody ----

TEST(SplitMessageBody, ShortAndBlankTexts) {
  EXPECT_EQ(splitMessageBody(QString()), QStringList());
  // The ideographic space U+3000 and the byte order mark U+FEFF count as blank like tabs and line
  // ends, and a blank text gives no pieces at all, not one empty piece.
  EXPECT_EQ(splitMessageBody(q(u" \n\t\u3000\ufeff")), QStringList());
  // Exactly at the limit, with 6 blank units after it: the 4102 units still give one piece, so the
  // end must be trimmed before the length is compared with the limit.
  const QString full = rep(QStringLiteral("a"), 4096);
  EXPECT_EQ(splitMessageBody(full + QStringLiteral("  \n \n\t")), QStringList{full});
}

TEST(SplitMessageBody, CutsInsideLongLines) {
  struct Case {
    const char* name;
    QString text;
    // Sizes of the pieces in UTF-16 units. They need not add up to the length of the text: in
    // "words" 5000 units lose the trailing space and the space at the cut, and 4089 + 909 = 4998
    // remain.
    QList<qsizetype> lengths;
    QString secondStartsWith;
  };
  QString oneSpace = rep(QStringLiteral("b"), 5000);
  // The space at index 100 stays inside the first piece. Cutting there would leave a piece of 100
  // units, so the split ignores it and the pieces are 4096 and 904 long.
  oneSpace[100] = u' ';
  const Case cases[] = {
      // 4097 units without a space: 4096 and 1.
      {"hard", rep(QStringLiteral("a"), 4097), {4096, 1}, QStringLiteral("a")},
      // Words of 9 and a space: cut at the last space at or before 4096 (index 4089); the next
      // piece starts with the next word, not with a space.
      {"words", rep(QStringLiteral("wwwwwwwww "), 500), {4089, 909}, QStringLiteral("wwwwwwwww")},
      // The only space lies before half the room: cut hard at 4096.
      {"early space", oneSpace, {4096, 904}, QStringLiteral("bbb")},
  };
  for (const Case& c : cases) {
    const QStringList pieces = splitMessageBody(c.text);
    QList<qsizetype> lengths;
    for (const QString& p : pieces) lengths.append(p.size());
    EXPECT_EQ(lengths, c.lengths) << c.name;
    // Stops the test here if the text was not cut, because the next line reads pieces[1].
    ASSERT_GE(pieces.size(), 2) << c.name;
    EXPECT_TRUE(pieces[1].startsWith(c.secondStartsWith)) << c.name;
  }
}

TEST(SplitMessageBody, FencedBlockAcrossACutIsClosedAndReopened) {
  QStringList code;
  // Each code line is a three-digit number and 96 letters, 99 units in all. The numbers make the
  // lines distinct, so a lost, doubled or reordered line shows. With line ends the block takes
  // about 5000 units, which forces one cut and no second one.
  for (int i = 0; i < 50; ++i) code.append(QStringLiteral("%1").arg(i, 3, 10, QChar(u'0')) + rep(QStringLiteral("c"), 96));
  const QString text = QStringLiteral("intro\n```python\n") + code.join(u'\n') + QStringLiteral("\n```\nafter");
  const QStringList pieces = splitMessageBody(text);
  ASSERT_EQ(pieces.size(), 2);
  expectPiecesFit(pieces);
  EXPECT_TRUE(pieces[0].startsWith(QStringLiteral("intro\n```python\n")));
  // The closing fence is added by the split, and its 4 units count towards the limit that
  // expectPiecesFit checks. The next piece opens the block again with the same language.
  EXPECT_TRUE(pieces[0].endsWith(QStringLiteral("\n```")));
  EXPECT_TRUE(pieces[1].startsWith(QStringLiteral("```python\n")));
  EXPECT_TRUE(pieces[1].endsWith(QStringLiteral("\n```\nafter")));
  // Every code line arrives once, in order.
  QStringList seen;
  for (const QString& p : pieces) {
    for (const QString& line : p.split(u'\n')) {
      // Only the code lines are 99 units long; the fences, the intro and the ending are shorter. A
      // code line cut in two would also drop out here and make the comparison fail.
      if (line.size() == 99) seen.append(line);
    }
  }
  EXPECT_EQ(seen, code);
}

// The room is 4096 - 4088 - 1 for the line end = 7. The opening line takes 5 and a closing fence
// with its line end 4 more, 9 in all, so the whole block moves to the second piece and no empty
// block is left behind.
TEST(SplitMessageBody, FenceOpeningLineStartsTheNextPieceWhenItsCloseWouldNotFit) {
  // After 4088 units the room is 7: enough for "```js" but not for it plus the closing fence.
  const QString first = rep(QStringLiteral("a"), 4088);
  const QStringList pieces = splitMessageBody(first + QStringLiteral("\n```js\nx\n```"));
  EXPECT_EQ(pieces, (QStringList{first, QStringLiteral("```js\nx\n```")}));
}

// The opening line is 5000 units, longer than a whole piece. Repeated at the start of every piece
// it would leave no room for code and the split would make no progress, so later pieces reopen
// with the fence alone.
TEST(SplitMessageBody, LongFenceLineReopensWithABareFence) {
  QStringList code;
  for (int i = 0; i < 50; ++i) code.append(rep(QStringLiteral("k"), 99));
  const QString text = QStringLiteral("```") + rep(QStringLiteral("x"), 4997) + u'\n' + code.join(u'\n') +
                       QStringLiteral("\n```");
  const QStringList pieces = splitMessageBody(text);
  expectPiecesFit(pieces);
  // The text has 10004 units: 10004 / 4096 is 2, plus 2 allows at most 4 pieces. The bound catches
  // a split that spends its room on repeated fence lines.
  EXPECT_LE(pieces.size(), text.size() / kMaxMessageBodyLength + 2);
  for (qsizetype i = 1; i < pieces.size(); ++i) {
    EXPECT_FALSE(pieces[i].startsWith(QStringLiteral("```x"))) << i;
  }
  // A short fence line is repeated as written.
  const QString shortFence = QStringLiteral("```sql  \n") + code.join(u'\n') + u'\n' + code.join(u'\n');
  const QStringList again = splitMessageBody(shortFence);
  ASSERT_GE(again.size(), 2);
  EXPECT_TRUE(again[1].startsWith(QStringLiteral("```sql\n")));
}

// ---- looksLikeCode and wrapAsCodeBlock ----

TEST(LooksLikeCode, Scores) {
  struct Case {
    const char16_t* text;
    bool code;
  };
  // The notes give the score, and a text counts as code from 2 on. Two matching lines of one kind
  // give 1 and three give 2, so two keyword lines alone are not enough, while two keyword lines
  // that also end statements are.
  const Case cases[] = {
      {u"", false},
      {u"x = 1\ny = 2", false},                          // assignments only: 1
      {u"import a;\nimport b;", true},                   // keywords 1 + statement ends 1
      {u"int x = 1;", false},                            // one line
      {u"```\nint x;\nint y;\n```", false},              // already fenced
      {u"if (a) {\n  b();\n}", true},                    // three statement ends: 2
      {u"Hello there\nHow are you?", false},
      {u"<div>\n<span>x</span>\n</div>", true},          // three tag lines: 2
      {u"hello\n\n   \n", false},                       // one non-blank line
      {u"SELECT *\nFROM t", false},                      // two keyword lines: 1
      {u"SELECT *\nFROM t\nWHERE x", true},              // three: 2
      {u"select *\nfrom t\nwhere x", false},             // keywords are case-sensitive
      {u"  a\n  b\nc => d\ne := f", true},               // indented 1 + assignments 1
      {u"importer\nexporter\nclasses", false},           // \b: no keyword inside a word
  };
  for (const Case& c : cases) EXPECT_EQ(looksLikeCode(q(c.text)), c.code) << q(c.text).toStdString();
}

// Blank lines and spaces around the text go, including the indent of its first line, so the fences
// sit directly against the code.
TEST(LooksLikeCode, WrapAsCodeBlock) {
  EXPECT_EQ(wrapAsCodeBlock(QStringLiteral("\n  x = 1;\n ")), QStringLiteral("```\nx = 1;\n```"));
}

// ---- MIME helpers ----

TEST(MimeTypes, GuessFromExtension) {
  // The last extension decides, in any letter case: "archive.tar.gz" is gzip. A missing, empty or
  // unlisted extension gives application/octet-stream, and a dot in a directory name does not
  // count as one.
  const std::pair<const char*, const char*> cases[] = {
      {"photo.JPG", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"a.heic", "image/heic"},
      {"logo.svg", "image/svg+xml"},
      {"clip.mkv", "video/x-matroska"},
      {"voice.OPUS", "audio/opus"},
      {"notes.md", "text/markdown"},
      {"report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"archive.tar.gz", "application/gzip"},
      {"archive.7z", "application/x-7z-compressed"},
      {"README", "application/octet-stream"},
      {"ends.", "application/octet-stream"},
      {"dir.v2/README", "application/octet-stream"},
      {"binary.exe", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& [name, mime] : cases) {
    EXPECT_EQ(guessMimeFromExtension(QString::fromUtf8(name)), QString::fromUtf8(mime)) << name;
  }
}

TEST(MimeTypes, StorageBackedMediaUrls) {
  // The media id, the part right after the server, must start with "s3_". Scheme and prefix are
  // case-sensitive and a further path segment is refused, but an empty server name is accepted.
  const std::pair<const char*, bool> cases[] = {
      {"mxc://srv/s3_abc", true}, {"mxc://srv/abc", false},    {"mxc://srv", false},
      {"mxc://srv/S3_abc", false}, {"MXC://srv/s3_abc", false}, {"mxc://a/b/s3_x", false},
      {"mxc:///s3_x", true},       {"s3_x", false},             {"", false},
  };
  for (const auto& [url, backed] : cases) EXPECT_EQ(isStorageBackedMxc(QString::fromUtf8(url)), backed) << url;
}

// ---- local parts ----

TEST(MatrixIds, LocalPartRules) {
  // The two functions differ on incomplete ids. The forward form falls back to the whole id when
  // no name can be cut out, as for ":x", and accepts ids without "@" or without a server. The
  // display form gives nothing unless "@", a name and a colon are all there. Both cut at the first
  // colon.
  struct Case {
    const char* id;
    const char* forward;
    std::optional<const char*> display;
  };
  const Case cases[] = {
      {"@ann:srv", "ann", "ann"}, {"@a:srv", "a", "a"},     {"a:b", "a", std::nullopt},
      {"@:srv", "@:srv", std::nullopt}, {"@ann", "ann", std::nullopt}, {":x", ":x", std::nullopt},
      {"@a:b:c", "a", "a"},        {"", "", std::nullopt},
  };
  for (const Case& c : cases) {
    const QString id = QString::fromUtf8(c.id);
    EXPECT_EQ(forwardLocalPart(id), QString::fromUtf8(c.forward)) << c.id;
    const std::optional<QString> display = displayLocalPart(id);
    EXPECT_EQ(display.has_value(), c.display.has_value()) << c.id;
    // Runs only when both sides hold a value; a mismatch was already reported above, and reading
    // an empty optional would be undefined.
    if (display && c.display) {
      EXPECT_EQ(*display, QString::fromUtf8(*c.display)) << c.id;
    }
  }
}

}  // namespace
}  // namespace kiv::messenger
