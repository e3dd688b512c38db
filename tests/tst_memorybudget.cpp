// What the memory budget reads from the system, on fake trees of /proc and the cgroup file
// systems, and how it answers.

#include "io/memorybudget.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <unistd.h>

namespace {

// Checks how many bytes the memory budget finds left, and what it grants of them, against files
// with known contents. A test composes a map of paths and contents from base() and with(), writes
// it under a temporary directory and makes that the budget's root through the test hook. The root
// is state shared by the whole process, so cleanup() resets it after each test, and the last test
// reads the real system because of that. The tests of fits() also depend on the order of their
// calls, since a grant counts against the next.
constexpr qint64 MiB = qint64(1) << 20;
constexpr qint64 GiB = qint64(1) << 30;

// The 8 MiB stack limit must not be taken for a bound: rows built on this text expect gigabytes
// left.
const QByteArray kNoRlimits
    = "Limit                     Soft Limit           Hard Limit           Units     \n"
      "Max cpu time              unlimited            unlimited            seconds   \n"
      "Max data size             unlimited            unlimited            bytes     \n"
      "Max stack size            8388608              unlimited            bytes     \n"
      "Max address space         unlimited            unlimited            bytes     \n";

// A machine of 16 GiB, of which the rest of the desktop keeps 1 GiB.
QByteArray meminfo(qint64 availableBytes)
{
    return "MemTotal:       16777216 kB\nMemFree:         1000000 kB\nMemAvailable:   "
        + QByteArray::number(availableBytes / 1024) + " kB\nBuffers:          100000 kB\n";
}

const QByteArray kV1Mount = "35 31 0:32 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup "
                            "rw,memory\n";
const QByteArray kV2Mount = "41 31 0:38 / /sys/fs/cgroup rw,relatime - cgroup2 cgroup2 rw\n";
const QByteArray kOtherMounts
    = "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

// A fake root: path → contents.
using Tree = QMap<QString, QByteArray>;

// By default 8 GiB available less the desktop's 1 GiB leaves 7 GiB, so a row's tighter limit shows
// up as the result. In statm the first number, 2500, is the pages mapped and the sixth, 2000, the
// pages of data; the address-space and data limit rows count on them.
Tree base(qint64 available = 8 * GiB)
{
    return {
        {"proc/meminfo", meminfo(available)},
        {"proc/self/limits", kNoRlimits},
        {"proc/self/statm", "2500 1200 300 5 0 2000 0\n"},
        {"proc/self/mountinfo", kOtherMounts},
        {"proc/self/cgroup", "0::/\n"},
    };
}

Tree with(Tree tree, const Tree &more)
{
    for (auto it = more.begin(); it != more.end(); ++it)
        tree[it.key()] = it.value();
    return tree;
}

QByteArray number(qint64 value)
{
    return QByteArray::number(value) + '\n';
}

// Opening for writing truncates a file that exists and leaves the others alone, so a second call
// can replace a single file of a tree. Each file closes at the end of its turn, so its contents
// are written out before the budget reads them.
bool writeTree(const QString &root, const Tree &tree)
{
    for (auto it = tree.begin(); it != tree.end(); ++it) {
        const QString path = root + '/' + it.key();
        if (!QDir().mkpath(QFileInfo(path).path()))
            return false;
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(it.value()) != it.value().size())
            return false;
    }
    return true;
}

} // namespace

class TestMemoryBudget : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this after each row, a failed one included, when the row's temporary directory
    // is already gone; without it the next reader could still look there.
    void cleanup() { TestHooks::setMemoryRoot({}); }
    void readsTheLeastOfItsSources_data();
    void readsTheLeastOfItsSources();
    void answersWithTheReserveKept();
    void aNoIsReadAgain();
    void readsThisMachine();
};

void TestMemoryBudget::readsTheLeastOfItsSources_data()
{
    // statm counts in pages, so the expected values must use this machine's page size.
    const qint64 page = ::sysconf(_SC_PAGESIZE);
    QTest::addColumn<Tree>("tree");
    QTest::addColumn<qint64>("left");

    // The app group binds: 512 MiB of limit, less 100 MiB used, plus 10 MiB of inactive file cache
    // that the kernel can take back, is 422 MiB. The cache comes from total_inactive_file; the
    // inactive_file line would add 99999 bytes instead.
    QTest::newRow("v1 with a limit") << with(base(),
        {{"proc/self/cgroup", "4:memory:/app\n0::/\n"},
            {"proc/self/mountinfo", kOtherMounts + kV1Mount},
            {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
            {"sys/fs/cgroup/memory/memory.usage_in_bytes", number(3 * GiB)},
            {"sys/fs/cgroup/memory/app/memory.limit_in_bytes", number(512 * MiB)},
            {"sys/fs/cgroup/memory/app/memory.usage_in_bytes", number(100 * MiB)},
            {"sys/fs/cgroup/memory/app/memory.stat",
                "cache 10\ninactive_file 99999\ntotal_cache 10\ntotal_inactive_file "
                    + number(10 * MiB)}})
                                     << 422 * MiB;
    // The huge limit binds nothing, so the system's 3 - 1 = 2 GiB stand. The memory controller has
    // to be found within a list, cpu,memory.
    QTest::newRow("v1 without a limit: the huge value") << with(base(3 * GiB),
        {{"proc/self/cgroup", "9:pids:/\n4:cpu,memory:/app\n"},
            {"proc/self/mountinfo",
                kOtherMounts
                    + "35 31 0:32 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,cpu,memory\n"},
            {"sys/fs/cgroup/memory/app/memory.limit_in_bytes", "9223372036854771712\n"},
            {"sys/fs/cgroup/memory/app/memory.usage_in_bytes", number(100 * MiB)}})
                                                        << 2 * GiB;
    // The group's path equals the mount's own root, so its files lie directly at the mount point,
    // not under docker/abc there.
    QTest::newRow("v1 in a container: the mount shows the group itself") << with(base(),
        {{"proc/self/cgroup", "4:memory:/docker/abc\n"},
            {"proc/self/mountinfo",
                kOtherMounts
                    + "35 31 0:32 /docker/abc /sys/fs/cgroup/memory ro - cgroup cgroup "
                      "rw,memory\n"},
            {"sys/fs/cgroup/memory/memory.limit_in_bytes", number(GiB)},
            {"sys/fs/cgroup/memory/memory.usage_in_bytes", number(GiB - 300 * MiB)}})
                                                                         << 300 * MiB;
    QTest::newRow("v2 max") << with(base(5 * GiB),
        {{"proc/self/cgroup", "0::/user.slice/app.scope\n"},
            {"proc/self/mountinfo", kOtherMounts + kV2Mount},
            {"sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n"},
            {"sys/fs/cgroup/user.slice/app.scope/memory.high", "max\n"},
            {"sys/fs/cgroup/user.slice/app.scope/memory.current", number(GiB)},
            {"sys/fs/cgroup/user.slice/memory.max", "max\n"}})
                            << 4 * GiB;
    // The lower of the two limits counts: 768 - 200 = 568 MiB, where memory.max alone would give
    // 824.
    QTest::newRow("v2 with memory.high below memory.max") << with(base(),
        {{"proc/self/cgroup", "0::/app.scope\n"}, {"proc/self/mountinfo", kOtherMounts + kV2Mount},
            {"sys/fs/cgroup/app.scope/memory.max", number(GiB)},
            {"sys/fs/cgroup/app.scope/memory.high", number(768 * MiB)},
            {"sys/fs/cgroup/app.scope/memory.current", number(200 * MiB)},
            {"sys/fs/cgroup/app.scope/memory.stat", "anon 1\nfile 2\ninactive_file 0\n"}})
                                                          << 568 * MiB;
    // Each level is asked on its own: the app has no limit, session.slice leaves 2 - 1 = 1 GiB,
    // and user.slice 1024 - 900 + 50 = 174 MiB, the least. A file that a level lacks, such as
    // memory.high, adds no limit.
    QTest::newRow("v2 nested: a parent's limit, its other members' usage") << with(base(),
        {{"proc/self/cgroup", "0::/user.slice/session.slice/app.scope\n"},
            {"proc/self/mountinfo", kOtherMounts + kV2Mount},
            {"sys/fs/cgroup/user.slice/session.slice/app.scope/memory.max", "max\n"},
            {"sys/fs/cgroup/user.slice/session.slice/app.scope/memory.current", number(10 * MiB)},
            {"sys/fs/cgroup/user.slice/session.slice/memory.max", number(2 * GiB)},
            {"sys/fs/cgroup/user.slice/session.slice/memory.current", number(GiB)},
            {"sys/fs/cgroup/user.slice/memory.max", number(GiB)},
            {"sys/fs/cgroup/user.slice/memory.current", number(900 * MiB)},
            {"sys/fs/cgroup/user.slice/memory.stat", "inactive_file " + number(50 * MiB)}})
                                                                           << 174 * MiB;
    QTest::newRow("v1 and v2 side by side: the tighter wins") << with(base(),
        {{"proc/self/cgroup", "4:memory:/a\n0::/b\n"},
            {"proc/self/mountinfo",
                kOtherMounts + kV1Mount
                    + "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
            {"sys/fs/cgroup/memory/a/memory.limit_in_bytes", number(2 * GiB)},
            {"sys/fs/cgroup/memory/a/memory.usage_in_bytes", number(GiB)},
            {"sys/fs/cgroup/unified/b/memory.max", number(GiB)},
            {"sys/fs/cgroup/unified/b/memory.current", number(512 * MiB)}})
                                                              << 512 * MiB;
    QTest::newRow("no cgroup file system mounted")
        << with(base(6 * GiB), {{"proc/self/cgroup", "4:memory:/app\n0::/app\n"}}) << 5 * GiB;
    // The soft limit of 1 GiB counts, though the hard one stays unlimited, less the 2500 pages
    // mapped: with pages of 4096 bytes, 1073741824 - 10240000 = 1063501824.
    QTest::newRow("an address-space limit") << with(base(),
        {{"proc/self/limits",
            QByteArray(kNoRlimits)
                .replace("Max address space         unlimited",
                    "Max address space         1073741824")}})
                                            << GiB - 2500 * page;
    QTest::newRow("a data limit") << with(base(),
        {{"proc/self/limits",
            QByteArray(kNoRlimits)
                .replace(
                    "Max data size             unlimited", "Max data size             536870912")}})
                                  << 512 * MiB - 2000 * page;
    QTest::newRow("low MemAvailable, no cgroup limit") << with(base(GiB + 100 * MiB),
        {{"proc/self/cgroup", "0::/app.scope\n"}, {"proc/self/mountinfo", kOtherMounts + kV2Mount},
            {"sys/fs/cgroup/app.scope/memory.max", "max\n"},
            {"sys/fs/cgroup/app.scope/memory.current", number(GiB)}})
                                                       << 100 * MiB;
    // Below the desktop's share the result goes negative instead of stopping at 0: 1023 - 1024 =
    // -1 MiB.
    QTest::newRow("MemAvailable below the desktop's share") << base(GiB - MiB) << -MiB;
    // Without MemTotal no share is held back for the desktop: 1024 kB stay 1 MiB.
    QTest::newRow("MemAvailable without MemTotal")
        << with(base(), {{"proc/meminfo", "MemAvailable:      1024 kB\n"}}) << MiB;
    // With no source to read, the answer is no limit, not no memory.
    QTest::newRow("nothing readable") << Tree {} << MemoryBudget::kNoLimit;
}

void TestMemoryBudget::readsTheLeastOfItsSources()
{
    QFETCH(Tree, tree);
    QFETCH(qint64, left);
    QTemporaryDir root;
    QVERIFY(writeTree(root.path(), tree));
    QCOMPARE(MemoryBudget::leftUnder(root.path()), left);
    // left() takes no path, so the root must be set first; it must then agree with leftUnder() on
    // the same tree.
    TestHooks::setMemoryRoot(root.path());
    QCOMPARE(MemoryBudget::left(), left);
}

void TestMemoryBudget::answersWithTheReserveKept()
{
    QTemporaryDir root;
    QVERIFY(writeTree(root.path(), base(GiB + MemoryBudget::kReserve + 10 * MiB)));
    TestHooks::setMemoryRoot(root.path());
    QVERIFY(MemoryBudget::fits(0));
    // The tree leaves the reserve plus 10 MiB once the desktop's 1 GiB is off, so exactly 10 MiB
    // fits and one byte more does not.
    QVERIFY(MemoryBudget::fits(10 * MiB));
    QVERIFY(!MemoryBudget::fits(10 * MiB + 1));
    // What was granted counts until the system shows it: two halves fit, a third half is
    // read again, and the system, not having seen them taken, still has room for it.
    QVERIFY(MemoryBudget::fits(5 * MiB));
    QVERIFY(MemoryBudget::fits(5 * MiB));
    QVERIFY(MemoryBudget::fits(5 * MiB));
}

void TestMemoryBudget::aNoIsReadAgain()
{
    QTemporaryDir root;
    QVERIFY(writeTree(root.path(), base(GiB + MemoryBudget::kReserve + MiB)));
    TestHooks::setMemoryRoot(root.path());
    QVERIFY(!MemoryBudget::fits(2 * MiB));
    // Memory given back (a view cleared) counts at once, not a reading's life later.
    QVERIFY(writeTree(root.path(), {{"proc/meminfo", meminfo(2 * GiB + MemoryBudget::kReserve)}}));
    // The rewritten meminfo leaves 2 - 1 = 1 GiB above the reserve; an answer from the earlier
    // reading, with its 1 MiB, would still be no.
    QVERIFY(MemoryBudget::fits(2 * MiB));
}

void TestMemoryBudget::readsThisMachine()
{
    // This machine's own files are read and parsed: whatever it has, it is more than nothing
    // and no more than the memory it has.
    const qint64 left = MemoryBudget::left();
    QVERIFY(left > 0);
    // The cast comes before the product, which could overflow where long has 32 bits.
    QVERIFY(left == MemoryBudget::kNoLimit
        || left <= qint64(::sysconf(_SC_PHYS_PAGES)) * ::sysconf(_SC_PAGESIZE));
}

QTEST_GUILESS_MAIN(TestMemoryBudget)
#include "tst_memorybudget.moc"
