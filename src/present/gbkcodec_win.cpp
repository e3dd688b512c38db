#include "present/gbkcodec.h"

#include "present/gbk.h"

#include <windows.h>

namespace {

// Windows' GBK.
constexpr UINT kCodePage = 936;

void appendDecoded(const char *bytes, qsizetype size, QString &out)
{
    if (size <= 0)
        return;
    const int count = ::MultiByteToWideChar(kCodePage, 0, bytes, int(size), nullptr, 0);
    const qsizetype used = out.size();
    out.resize(used + count);
    ::MultiByteToWideChar(kCodePage, 0, bytes, int(size),
        reinterpret_cast<wchar_t *>(out.data() + used), count);
}

} // namespace

struct GbkCodec::State
{
    // A lead byte that ended the last part, waiting for its trail byte; -1 for none.
    int pendingLead = -1;
};

GbkCodec::GbkCodec()
    : m_state(std::make_unique<State>())
{
}

GbkCodec::~GbkCodec() = default;

void GbkCodec::decode(QByteArrayView bytes, QString &out)
{
    // Parts of at most 64 MiB come here, well inside the int counts of the system's calls.
    if (bytes.isEmpty())
        return;
    if (m_state->pendingLead >= 0) {
        const char pair[2] = {char(m_state->pendingLead), bytes[0]};
        m_state->pendingLead = -1;
        appendDecoded(pair, 2, out);
        bytes = bytes.sliced(1);
    }
    // A lead byte with nothing after it waits for its trail byte in the next part.
    qsizetype whole = bytes.size();
    for (qsizetype at = 0; at < bytes.size();) {
        if (!Gbk::isLead(uchar(bytes[at]))) {
            ++at;
        } else if (at + 1 < bytes.size()) {
            at += 2;
        } else {
            m_state->pendingLead = uchar(bytes[at]);
            whole = at;
            break;
        }
    }
    appendDecoded(bytes.constData(), whole, out);
}

void GbkCodec::encode(QStringView text, QByteArray &out)
{
    if (text.isEmpty())
        return;
    const auto *wide = reinterpret_cast<const wchar_t *>(text.utf16());
    const int size = ::WideCharToMultiByte(
        kCodePage, 0, wide, int(text.size()), nullptr, 0, "?", nullptr);
    const qsizetype used = out.size();
    out.resize(used + size);
    ::WideCharToMultiByte(
        kCodePage, 0, wide, int(text.size()), out.data() + used, size, "?", nullptr);
}

QString GbkCodec::decodeAlone(QByteArrayView bytes)
{
    QString text;
    appendDecoded(bytes.constData(), bytes.size(), text);
    return text;
}
