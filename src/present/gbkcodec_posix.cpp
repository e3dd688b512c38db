/*
 * Converts GBK through Qt's stateful decoder and encoder, one of each per codec, so that a
 * character cut between calls is finished by the next.
 */
#include "present/gbkcodec.h"

#include <QStringDecoder>
#include <QStringEncoder>

struct GbkCodec::State
{
    QStringDecoder decoder {"GBK"};
    QStringEncoder encoder {"GBK"};
};

GbkCodec::GbkCodec()
    : m_state(std::make_unique<State>())
{
}

GbkCodec::~GbkCodec() = default;

void GbkCodec::decode(QByteArrayView bytes, QString &out)
{
    // requiredSpace() is an upper bound: out grows by it, is written in place, then is cut to what
    // was written. data() is taken after the resize, which may move the buffer.
    const qsizetype used = out.size();
    out.resize(used + m_state->decoder.requiredSpace(bytes.size()));
    QChar *end = m_state->decoder.appendToBuffer(out.data() + used, bytes);
    out.truncate(end - out.constData());
}

void GbkCodec::encode(QStringView text, QByteArray &out)
{
    const qsizetype used = out.size();
    out.resize(used + m_state->encoder.requiredSpace(text.size()));
    char *end = m_state->encoder.appendToBuffer(out.data() + used, text);
    out.truncate(end - out.constData());
}

QString GbkCodec::decodeAlone(QByteArrayView bytes)
{
    // A decoder of its own, so no byte held back by another call mixes in.
    QStringDecoder decoder("GBK", QStringDecoder::Flag::Stateless);
    return decoder.decode(bytes);
}
