#pragma once
// Text in the locale's character set: the settings file, the member file and
// every text handed to libpellum.so use it.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace base {

// The locale's character set (nl_langinfo(CODESET)). The plain C locale
// reports ASCII, which cannot hold the program's own Japanese texts; it
// counts as UTF-8, and so does a set that Qt cannot convert.
QByteArray LocaleCharset();

// Conversions in a named character set (UTF-8 when the name is unknown).
// Bytes that do not decode become U+FFFD; characters the set cannot hold
// are replaced by the set's substitute.
QString DecodeCharset(QByteArrayView bytes, const QByteArray& charset);
QByteArray EncodeCharset(QStringView text, const QByteArray& charset);

// The same in the locale's character set.
QString FromLocale(QByteArrayView bytes);
QByteArray ToLocale(QStringView text);

// The longest leading part of text whose encoding in charset takes at most
// maxBytes bytes; cut between characters, never inside one.
QString CutToBytes(QStringView text, qsizetype maxBytes, const QByteArray& charset);

} // namespace base
