/*
 * Cuts long text into pieces that fit the message limit, guesses whether pasted text is code,
 * fences it and strips bidirectional controls. Splitting trims the tail first and hands only an
 * over-long text to a splitter, which collects lines in one buffer and flushes it as a piece when
 * the next line has no room. The splitter carries the open fence line from piece to piece, so one
 * instance serves one text. Code detection adds up points from counts of matching lines.
 */
#include "messages/message_text.h"

#include <algorithm>
#include <optional>

#include "messages/ecma_regex.h"
#include "messages/message_whitespace.h"

namespace kiv::messenger {

namespace {

const QString kCodeFence = QStringLiteral("```");
// Reserved while a block is open: a line break and the closing fence.
constexpr qsizetype kFenceReserve = 4;
// A fence line longer than this reopens a cut block with a bare fence: repeating a very long
// opening line in every piece would leave no room for the code.
constexpr qsizetype kMaxReopenedFenceLine = 64;

bool isFenceLine(const QString& line) {
  return trimLeadingWhitespace(line).startsWith(kCodeFence);
}

class BodySplitter {
 public:
  QStringList run(const QString& text) {
    for (const QString& line : text.split(u'\n')) addLine(line);
    flush();
    return pieces_;
  }

 private:
  QString reopenLine() const {
    return openFence_->size() > kMaxReopenedFenceLine ? kCodeFence : *openFence_;
  }

  // Units free for the next part, less the line break append will add and, in a block, the closing
  // fence. With 4000 units buffered inside a block: 4096 - 4000 - 4 - 1 = 91. A full buffer gives
  // zero or less.
  qsizetype room(bool opening) const {
    qsizetype r = kMaxMessageBodyLength - buffer_.size();
    if (openFence_ || opening) r -= kFenceReserve;
    if (!buffer_.isEmpty()) r -= 1;
    return r;
  }

  void append(const QString& part) {
    if (!buffer_.isEmpty()) buffer_ += u'\n';
    buffer_ += part;
  }

  void flush() {
    QString piece = buffer_;
    // These are the four units kFenceReserve holds back. A block never closed in the text gets its
    // closing fence here too.
    if (openFence_) piece += QStringLiteral("\n```");
    piece = trimTrailingWhitespace(piece);
    if (!isBlankText(piece)) pieces_.append(piece);
    buffer_.clear();
  }

  // A flush in the middle of a line: an open block goes on in the next piece.
  void flushAndReopen() {
    flush();
    if (openFence_) buffer_ = reopenLine();
  }

  // Whether the buffer holds anything beyond the fence line that (re)opened the block.
  bool bufferHasContent() const {
    if (!openFence_) return !buffer_.isEmpty();
    const QString held = trimTrailingWhitespace(buffer_);
    // The original fence line heads the first piece, but a bare one may head the later pieces, so
    // both forms count as no content.
    return !held.isEmpty() && held != reopenLine() && held != *openFence_;
  }

  void addLine(const QString& line) {
    const bool fenceLine = isFenceLine(line);
    // openFence_ is set only after the line is stored, so room has to be told that a block starts
    // here.
    const bool opening = fenceLine && !openFence_;
    if (line.size() <= room(opening)) {
      append(line);
    } else {
      // A buffer holding only the fence line is kept: flushing it would send an empty code block
      // ahead of the code.
      if (bufferHasContent()) flushAndReopen();
      QString rest = line;
      while (rest.size() > room(opening)) {
        const qsizetype r = room(opening);
        qsizetype cut = 1;
        if (r > 0) {
          cut = r;
          const qsizetype space = rest.lastIndexOf(u' ', r);
          // With r = 100 a space at index 51 to 100 is used; one at 50 or before gives a hard cut
          // at 100.
          if (space > r / 2) cut = space;
        }
        append(trimTrailingWhitespace(QStringView(rest).first(cut)));
        rest = trimLeadingWhitespace(QStringView(rest).sliced(cut));
        flushAndReopen();
      }
      if (rest.isEmpty()) return;
      append(rest);
    }
    if (fenceLine) {
      if (openFence_) {
        openFence_.reset();
      } else {
        openFence_ = trimTrailingWhitespace(line);
      }
    }
  }

  QString buffer_;
  QStringList pieces_;
  // The line that opened the current block, without trailing white space; none outside a block.
  std::optional<QString> openFence_;
};

struct CodePatterns {
  EcmaRegex indented{u"^[ \\t]{2,}"};
  EcmaRegex statementEnd{u"[;{}]\\s*$"};
  EcmaRegex keyword{
      u"^\\s*(import|export|from|class|def|func|function|const|let|var|final|public|private|static|"
      u"return|if|for|while|foreach|package|using|#include|SELECT|INSERT|UPDATE|DELETE|FROM|WHERE|"
      u"JOIN|GROUP|ORDER|CREATE|ALTER)\\b"};
  // A single "=" after a letter, "_", ")" or "]" counts, so "a = b" matches and "a == b" does not.
  EcmaRegex assignment{u"(=>|:=|->|[A-Za-z_)\\]]\\s*=\\s*[^=])"};
  EcmaRegex markupTag{u"</?[a-zA-Z][\\w-]*[^>]*>"};
};

const CodePatterns& codePatterns() {
  static const CodePatterns p;
  return p;
}

int tiered(int lines, int two, int three) {
  if (lines >= 3) return three;
  if (lines == 2) return two;
  return 0;
}

}  // namespace

QStringList splitMessageBody(const QString& text) {
  const QString trimmed = trimTrailingWhitespace(text);
  if (trimmed.size() <= kMaxMessageBodyLength) {
    return trimmed.isEmpty() ? QStringList() : QStringList{trimmed};
  }
  return BodySplitter().run(trimmed);
}

bool looksLikeCode(const QString& text) {
  const QString trimmed = trimTrailingWhitespace(text);
  if (trimmed.isEmpty() || trimmed.contains(kCodeFence)) return false;
  const QStringList lines = trimmed.split(u'\n');
  if (lines.size() < 2) return false;
  QStringList kept;
  for (const QString& line : lines) {
    if (!isBlankText(line)) kept.append(line);
  }
  if (kept.size() < 2) return false;

  const CodePatterns& p = codePatterns();
  int indented = 0, statementEnds = 0, keywords = 0, assignments = 0, tags = 0;
  for (const QString& line : kept) {
    const QString subject = matchableSubject(line);
    indented += p.indented.match(subject).hasMatch() ? 1 : 0;
    statementEnds += p.statementEnd.match(subject).hasMatch() ? 1 : 0;
    keywords += p.keyword.match(subject).hasMatch() ? 1 : 0;
    assignments += p.assignment.match(subject).hasMatch() ? 1 : 0;
    tags += p.markupTag.match(subject).hasMatch() ? 1 : 0;
  }
  // Three lines "int a = 1;", "int b = 2;" and "return a;" score 3: three statement ends give 2,
  // two assignments give 1, a single keyword gives nothing.
  const int score = (indented >= 2 ? 1 : 0) + tiered(statementEnds, 1, 2) + tiered(keywords, 1, 2) +
                    (assignments >= 2 ? 1 : 0) + tiered(tags, 1, 2);
  return score >= 2;
}

QString wrapAsCodeBlock(const QString& text) {
  return QStringLiteral("```\n") + trimMessageText(text) + QStringLiteral("\n```");
}

namespace {
bool isBidiControl(QChar c) {
  const char16_t u = c.unicode();
  return u == 0x200E || u == 0x200F || (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}
}  // namespace

QString withoutBidiControls(QString text) {
  text.removeIf(isBidiControl);
  return text;
}

bool hasBidiControls(QStringView text) { return std::any_of(text.begin(), text.end(), isBidiControl); }

}  // namespace kiv::messenger
