#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>
#include <memory>

// GBK as the system converts it: Qt's GBK converter (ICU) on Linux, code page 936, which is
// GBK, on Windows, whose Qt has no converters beyond Unicode and Latin-1.
class GbkCodec
{
public:
    GbkCodec();
    ~GbkCodec();
    GbkCodec(const GbkCodec &) = delete;
    GbkCodec &operator=(const GbkCodec &) = delete;

    // Appends the text of bytes to out. A double-byte character cut at the end of bytes comes
    // out whole with the next call.
    void decode(QByteArrayView bytes, QString &out);
    // Appends the bytes of text to out; characters that GBK cannot hold become "?". A
    // surrogate pair must not be cut between two calls.
    void encode(QStringView text, QByteArray &out);
    // One byte or byte pair on its own: its text, empty or more than one character when it is
    // not one character.
    static QString decodeAlone(QByteArrayView bytes);

private:
    struct State;
    std::unique_ptr<State> m_state;
};
