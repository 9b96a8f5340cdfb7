/*
 * Turns picked files, picked images and pasted bytes into attachments held in memory with a name
 * and a MIME type. Pickers deliver paths or bytes; paths go through a replaceable reader that by
 * default works on the worker pool, so the awaiting thread stays free. Files that do not fit the
 * size limit are returned by name, while files that cannot be read in a batch are reported and
 * skipped. Pasted and singly picked images are typed by their leading bytes, the others by the
 * platform's type or the file extension.
 */
#include "composer/attachment_picking.h"

#include <qcoro/qcorofuture.h>
#include <QBuffer>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QPointer>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>
#include <exception>
#include <stdexcept>

#include "async/worker_pool.h"
#include "i18n/kiv_l10n.h"
#include "messages/attachments/mime_types.h"
#include "messages/attachments/mxc_image_provider.h"
#include "runtime/messenger_runtime.h"
#include "ui/kiv_questions.h"
#include "widgets/route_observer.h"

namespace kiv::messenger {

namespace {

// Shared by the pick functions below. It is a plain bool without locking, so it belongs to one
// thread.
bool pickFlag = false;

// The length is passed explicitly because signatures may contain a zero byte: "II*\0" would count
// as three bytes if measured as a C string. Data too short for the signature never matches.
bool hasAt(const QByteArray& bytes, qsizetype offset, const char* sig, qsizetype len) {
  return bytes.size() >= offset + len && bytes.mid(offset, len) == QByteArray(sig, len);
}

std::optional<QByteArray> readWhole(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QByteArray bytes = file.readAll();
  // readAll() returns what it got before an error, so without this check a truncated file would
  // pass as complete. An empty file is no error and gives an empty array.
  if (file.error() != QFileDevice::NoError) return std::nullopt;
  return bytes;
}

// The path is taken by value and copied into the lambda, so the pool thread never refers to the
// caller's string.
QCoro::Task<std::optional<QByteArray>> readOffThread(QString path) {
  auto future = QtConcurrent::run(async::workerPool(), [path] { return readWhole(path); });
  auto bytes = co_await future;
  co_return bytes;
}

void reportPickFailure(const QString& operation, const QString& error,
                       std::exception_ptr cause = nullptr) {
  qDebug().noquote() << "[attachment_picker]" << operation + QStringLiteral(": ") + error;
  // The reporter is handed an exception in either case; without a cause the text itself becomes
  // one.
  if (!cause) cause = std::make_exception_ptr(std::runtime_error(error.toStdString()));
  MessengerRuntime::instance().reportError(
      cause, {{"scope", "attachment_picker"}, {"operation", operation.toStdString()}});
}

// Dialogs the desktop image picker has open; a request while one is open is refused.
int openImagePickDialogs = 0;

class FileDialogImagePicker final : public ImagePicker {
 public:
  explicit FileDialogImagePicker(QWidget* context) : context_(context) {}
  QCoro::Task<QList<PlatformPickedImage>> pickMultiImage(int limit) override {
    // Thrown inside a coroutine, this reaches the caller at its co_await, where
    // pickImagesAttachment() recognises the code and throws ConcurrentPickException instead.
    if (openImagePickDialogs > 0)
      throw PlatformPickError(kMultipleRequestCode, "a picker dialog is already open");
    // The guarded pointer turns null when the widget is destroyed; the pick then ends like a
    // dismissed dialog.
    if (!context_) co_return QList<PlatformPickedImage>{};
    ++openImagePickDialogs;
    const QStringList chosen =
        askKivOpenFiles(context_, KivL10n::ofOrEnglish(context_)->attachSheetImage(),
                        QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.tif *.tiff *.heic)"), true);
    --openImagePickDialogs;
    QList<PlatformPickedImage> images;
    for (const QString& path : chosen) {
      // The dialog is not told the limit, so the surplus is cut here: five files chosen with a
      // limit of three keep the first three.
      if (images.size() >= limit) break;
      // Only the path is filled in. Without bytes and type, pickImagesAttachment() reads the file
      // and derives the type from its extension.
      images.append({path, std::nullopt, QString()});
    }
    co_return images;
  }

 private:
  QPointer<QWidget> context_;
};

// Rethrowing is the way to look inside an exception_ptr. The pointer must not be null.
QString describePickFailure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return QString::fromUtf8(e.what());
  } catch (...) {
    return QStringLiteral("unknown failure");
  }
}

}  // namespace

// Both ends are inclusive, and an empty file counts as outside the limit.
bool withinSizeLimit(std::int64_t size) {
  return size >= 1 && size <= kAttachmentSizeLimit;
}

QString attachmentFileName(const QString& path) {
  return QFileInfo(path).fileName();
}

AttachmentFileReader threadedFileReader() {
  return [](QString path) { return readOffThread(std::move(path)); };
}

QCoro::Task<AttachmentPickOutcome> buildAttachmentsFromCandidates(
    QList<AttachmentCandidate> candidates, int maxCount, AttachmentFileReader read) {
  if (!read) read = threadedFileReader();
  AttachmentPickOutcome outcome;
  for (const auto& c : candidates) {
    // Tested before the count, so oversized files are still named once the list is full, up to the
    // next one that fits. With maxCount 1 and A fits, B too big, C fits, D too big: A is attached,
    // B is named, C ends the loop and D is not looked at.
    if (!withinSizeLimit(c.size)) {
      outcome.rejectedNames.append(c.fileName);
      continue;
    }
    if (outcome.attachments.size() >= maxCount) break;
    auto reading = read(c.path);
    const auto bytes = co_await std::move(reading);
    if (!bytes) {
      reportPickFailure(QStringLiteral("readBytes(") + c.fileName + QStringLiteral(")"),
                        QStringLiteral("unreadable file"));
      // An unreadable file uses up no place in maxCount and does not appear among the rejected
      // names.
      continue;
    }
    // The candidate's size was only a claim made before reading; the bytes actually read decide,
    // for instance when the file has grown since.
    if (!withinSizeLimit(bytes->size())) {
      outcome.rejectedNames.append(c.fileName);
      continue;
    }
    outcome.attachments.append(
        PickedAttachment{*bytes, guessMimeFromExtension(c.fileName), c.fileName});
  }
  co_return outcome;
}

// Applies the same limit to bytes already in memory. Order is kept and there is no cap on the
// count.
AttachmentPickOutcome partitionBySizeLimit(const QList<PickedAttachment>& attachments) {
  AttachmentPickOutcome outcome;
  for (const auto& a : attachments) {
    if (withinSizeLimit(a.bytes.size())) {
      outcome.attachments.append(a);
    } else {
      outcome.rejectedNames.append(a.fileName);
    }
  }
  return outcome;
}

std::optional<QString> sniffImageMime(const QByteArray& b) {
  if (hasAt(b, 0, "\x89PNG\r\n\x1a\n", 8)) return QStringLiteral("image/png");
  if (hasAt(b, 0, "\xff\xd8\xff", 3)) return QStringLiteral("image/jpeg");
  // The common start of GIF87a and GIF89a.
  if (hasAt(b, 0, "GIF8", 4)) return QStringLiteral("image/gif");
  // RIFF alone also opens WAV and AVI files; the format tag follows the four size bytes, hence
  // offset 8.
  if (hasAt(b, 0, "RIFF", 4) && hasAt(b, 8, "WEBP", 4)) return QStringLiteral("image/webp");
  if (hasAt(b, 0, "BM", 2)) return QStringLiteral("image/bmp");
  // TIFF has two byte orders: "II" marks little-endian files and "MM" big-endian ones, with the
  // number 42 stored to match.
  if (hasAt(b, 0, "II*\0", 4)) return QStringLiteral("image/tiff");
  if (hasAt(b, 0, "MM\0*", 4)) return QStringLiteral("image/tiff");
  return std::nullopt;
}

// A failed decode and a failed write both give no value, which lets pastedImageAttachment() fall
// back to the original bytes.
std::optional<QByteArray> encodePngViaEngine(const QByteArray& bytes) {
  QImage frame;
  try {
    frame = decodeAttachmentImage(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  QByteArray png;
  QBuffer out(&png);
  out.open(QIODevice::WriteOnly);
  QImageWriter writer(&out, "png");
  if (!writer.write(frame) || png.isEmpty()) return std::nullopt;
  return png;
}

// Tries three ways in turn: keep the bytes of a listed format, re-encode to PNG, or pass the bytes
// on as they are. A BMP pasted at stamp 1700 normally becomes "clipboard-1700.png".
PickedAttachment pastedImageAttachment(QByteArray bytes, std::int64_t stampMillis) {
  const auto sniffed = sniffImageMime(bytes);
  const QString stem = QStringLiteral("clipboard-") + QString::number(stampMillis);
  static const std::pair<const char16_t*, const char16_t*> kept[] = {{u"image/png", u".png"},
                                                                     {u"image/jpeg", u".jpg"},
                                                                     {u"image/gif", u".gif"},
                                                                     {u"image/webp", u".webp"}};
  // Listed formats are passed through untouched, so a GIF keeps its animation and a JPEG is not
  // converted.
  if (sniffed) {
    for (const auto& [mime, ext] : kept) {
      if (*sniffed == QStringView(mime))
        return PickedAttachment{std::move(bytes), *sniffed, stem + QString::fromUtf16(ext)};
    }
  }
  if (auto png = encodePngViaEngine(bytes)) {
    return PickedAttachment{std::move(*png), QStringLiteral("image/png"),
                            stem + QStringLiteral(".png")};
  }
  // Reached only when re-encoding failed; bytes is still intact, as it is moved from only in
  // branches that return. BMP and TIFF keep their own type and extension, and data without a known
  // signature is labelled PNG.
  const QString mime = sniffed.value_or(QStringLiteral("image/png"));
  const QString ext = mime == u"image/bmp"    ? QStringLiteral(".bmp")
                      : mime == u"image/tiff" ? QStringLiteral(".tiff")
                                              : QStringLiteral(".png");
  return PickedAttachment{std::move(bytes), mime, stem + ext};
}

bool pickInProgress() {
  return pickFlag;
}
void setPickInProgress(bool value) {
  pickFlag = value;
}

// Only a PlatformPickError with the multiple-request code counts; a null pointer or an exception
// of another type gives false.
bool isConcurrentPickError(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const PlatformPickError& e) {
    return e.code() == kMultipleRequestCode;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<ImagePicker> fileDialogImagePicker(QWidget* context) {
  return std::make_shared<FileDialogImagePicker>(context);
}

// The picker must not be null; holding it by shared pointer keeps it alive across the suspension.
// Sizes are not checked here, unlike in buildAttachmentsFromCandidates().
QCoro::Task<QList<PickedAttachment>> pickImagesAttachment(std::shared_ptr<ImagePicker> picker,
                                                          int maxCount, AttachmentFileReader read) {
  if (!read) read = threadedFileReader();
  setPickInProgress(true);
  QList<PlatformPickedImage> images;
  std::exception_ptr failure;
  try {
    auto picking = picker->pickMultiImage(maxCount);
    QList<PlatformPickedImage> got = co_await picking;
    images = got;
  } catch (...) {
    // Kept for later instead of handled here, so that success and failure both pass through the
    // line that clears the flag.
    failure = std::current_exception();
  }
  setPickInProgress(false);
  if (failure) {
    if (isConcurrentPickError(failure)) throw ConcurrentPickException();
    reportPickFailure(QStringLiteral("pickMultiImage"), describePickFailure(failure), failure);
    co_return QList<PickedAttachment>{};
  }
  QList<PickedAttachment> picked;
  for (const auto& image : images) {
    QByteArray bytes;
    // Bytes supplied by the platform are used directly, and the reader is called only for images
    // that come as a bare path.
    if (image.bytes) {
      bytes = *image.bytes;
    } else {
      auto reading = read(image.path);
      const auto got = co_await reading;
      if (!got) {
        reportPickFailure(QStringLiteral("readBytes(") + attachmentFileName(image.path) +
                              QStringLiteral(")"),
                          QStringLiteral("unreadable file"));
        continue;
      }
      bytes = *got;
    }
    const QString name = attachmentFileName(image.path);
    // A type named by the platform wins over the guess from the extension.
    const QString mime = image.mimeType.isEmpty() ? guessMimeFromExtension(name) : image.mimeType;
    picked.append(PickedAttachment{std::move(bytes), mime, name});
  }
  co_return picked;
}

// Gives no value when a pick is already running, the dialog is dismissed, or the file is
// unreadable or empty. The context is used only before the first suspension, so it need not
// outlive the read.
QCoro::Task<std::optional<PickedImage>> pickImageAttachment(QWidget* context) {
  if (pickInProgress()) co_return std::nullopt;
  setPickInProgress(true);
  // value(0) on an empty list gives an empty string, so a dismissed dialog needs no separate case.
  const QString path =
      askKivOpenFiles(context, QString(), QStringLiteral("Images (*.png *.jpg *.jpeg *.gif *.webp *.bmp *.heic)"))
          .value(0);
  setPickInProgress(false);
  if (path.isEmpty()) co_return std::nullopt;
  auto bytes = co_await threadedFileReader()(path);
  if (!bytes || bytes->isEmpty()) co_return std::nullopt;
  // The type comes from the content, not the extension. HEIC has no signature in sniffImageMime(),
  // so such a file is returned as application/octet-stream.
  co_return PickedImage{*bytes, sniffImageMime(*bytes).value_or(QStringLiteral("application/octet-stream")),
                        attachmentFileName(path)};
}

}  // namespace kiv::messenger
