// The text model alone, without the view around it: received GBK text, and bytes shown as hex,
// appended in 64 KiB pieces and laid out at a width of 700 pixels, as the receive view does on
// each chunk.
// Prints MiB/s by the process's CPU time, the best of five rounds, so that a busy machine
// moves the figure less. The text is laid out once more eight bytes at a time, as on processors
// without SSE2 (the _eights figures).

#include "benchsupport.h"

#include "present/rowindex.h"
#include "present/textmodel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QStringEncoder>
#include <algorithm>

namespace {

constexpr qint64 kMiB = 1024 * 1024;

// Log lines of ASCII only, 60 to 100 bytes each ending in CR LF.
QByteArray asciiText()
{
    const char *words[] = {"value=42 ", "OK ", "0x1F,", "temperature ", "read ", "status: ", "ERR "};
    QRandomGenerator gen(11);
    QByteArray out;
    const qint64 size = 4 * kMiB;
    out.reserve(size + 256);
    while (out.size() < size) {
        const int length = 60 + gen.bounded(41);
        QByteArray l;
        while (l.size() < length)
            l += words[gen.bounded(int(std::size(words)))];
        out += l + "\r\n";
    }
    out.truncate(size);
    return out;
}

// Random bytes, as a hex display shows any.
QByteArray randomBytes()
{
    QRandomGenerator gen(12);
    QByteArray out(4 * kMiB, Qt::Uninitialized);
    for (char &c : out)
        c = char(gen.bounded(256));
    return out;
}

// MiB/s of appends of the text, over 64 MiB received, by CPU time: the best of five rounds.
double appendRate(
    const TextMetrics &m, const QByteArray &text, TextModel::Form form = TextModel::Form::Text)
{
    const qint64 total = 64 * kMiB;
    const qint64 piece = 64 * 1024;
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        TextModel model;
        model.relayout(m, 700);
        const double cpu0 = processCpuSeconds();
        for (qint64 at = 0; at < total; at += piece) {
            const qint64 at0 = at % text.size();
            // Received text: the path a receive view takes, whose blocks may be huge pages.
            model.append(m, QByteArrayView(text).sliced(at0, piece), form);
        }
        const double cpu = processCpuSeconds() - cpu0;
        if (model.rows().count() < 2 || model.chars().count(model.store()) == 0)
            qFatal("nothing was laid out");
        best = std::max(best, double(total) / kMiB / cpu);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const TextMetrics m(QApplication::font());
    printFigure(QStringLiteral("model_text_append_64MiB"), appendRate(m, gbkText()),
        QStringLiteral("MiB/s"));
    printFigure(QStringLiteral("model_ascii_append_64MiB"), appendRate(m, asciiText()),
        QStringLiteral("MiB/s"));
    printFigure(QStringLiteral("model_hex_append_64MiB"),
        appendRate(m, randomBytes(), TextModel::Form::Hex), QStringLiteral("MiB/s"));
    RowIndex::allowSixteens(false);
    printFigure(QStringLiteral("model_text_append_64MiB_eights"), appendRate(m, gbkText()),
        QStringLiteral("MiB/s"));
    printFigure(QStringLiteral("model_ascii_append_64MiB_eights"), appendRate(m, asciiText()),
        QStringLiteral("MiB/s"));
    return 0;
}
