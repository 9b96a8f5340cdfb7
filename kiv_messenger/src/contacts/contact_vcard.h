#pragma once
// The one vCard format of the system: a 3.0 text built from a card as the viewer sees it, and
// the file name it travels under.
//
//   QString text = ContactVCard::build(card);    // CR LF between lines, never folded
//   QString name = ContactVCard::fileName(card); // "Anna_Maria_Sales.vcf"
#include <QByteArray>
#include <QString>

#include "protocol/all.h"

namespace kiv::messenger::ContactVCard {

inline constexpr const char* kMediaType = "text/vcard";
// The longest file name stem, in UTF-8 bytes, before ".vcf".
inline constexpr int kMaxFileStemBytes = 200;

QString build(const proto::ContactCardInfo& card);
// The bytes a share hands over: build() as UTF-8 without a byte-order mark.
QByteArray bytes(const proto::ContactCardInfo& card);
// Runs of white space, control characters and \ / : * ? " < > | become one "_".
QString fileName(const proto::ContactCardInfo& card);

// A value as a vCard property carries it: backslash, comma, semicolon and line breaks escaped.
QString escapeValue(const QString& value);

}  // namespace kiv::messenger::ContactVCard
