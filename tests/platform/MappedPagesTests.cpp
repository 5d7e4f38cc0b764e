#include "TestSupport.h"
#include "platform/MappedPages.h"

#include <QFile>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace vireo {
namespace {

constexpr size_t kBytes = 64 * 4096;

// The resident KiB of this process's mapping that starts at `start`, as the kernel counts them.
long residentKiB(const void* start)
{
    for (const Mapping& mapping : ownMappings()) {
        if (mapping.start != reinterpret_cast<std::uintptr_t>(start))
            continue;
        QFile smaps(QStringLiteral("/proc/self/smaps"));
        if (!smaps.open(QIODevice::ReadOnly))
            return -1;
        bool in = false;
        const QByteArray head = QByteArray::number(qulonglong(mapping.start), 16) + '-';
        // A file of /proc tells no size: read until a line comes back empty.
        for (QByteArray line = smaps.readLine(); !line.isEmpty(); line = smaps.readLine()) {
            if (line.startsWith(head))
                in = true;
            else if (in && line.startsWith("Rss:"))
                return line.mid(4).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

// A library's file stand-in: written, flushed to disk (its cached pages are clean), mapped.
char* mapFile(const QString& path, int protection)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(kBytes, 'v')) != qint64(kBytes) || !file.flush()
        || ::fsync(file.handle()) != 0)
        return nullptr;
    file.close();
    const int fd = ::open(QFile::encodeName(path).constData(), protection & PROT_WRITE ? O_RDWR : O_RDONLY);
    void* at = ::mmap(nullptr, kBytes, protection, MAP_PRIVATE, fd, 0);
    ::close(fd);
    return at == MAP_FAILED ? nullptr : static_cast<char*>(at);
}

// Only the shader compiler's unwritten pages go: another library's stay, and a page of the
// compiler's that was written (relocated data) keeps what was written.
TEST(MappedPages, OnlyTheCompilersUnwrittenPagesGoBack)
{
    const QString dir = test::makeTempDir(QStringLiteral("mapped"));
    struct Case {
        const char* file;
        int protection;
        bool write;
        bool released;
    };
    const Case cases[] = {
        {"libLLVM-stand-in.so.1", PROT_READ, false, true},
        {"libLLVM-written.so.1", PROT_READ | PROT_WRITE, true, false},
        {"libOther.so.1", PROT_READ, false, false},
    };
    std::vector<char*> maps;
    for (const Case& c : cases) {
        char* at = mapFile(dir + QLatin1Char('/') + QLatin1String(c.file), c.protection);
        ASSERT_NE(at, nullptr) << c.file;
        volatile char sum = 0;
        for (size_t i = 0; i < kBytes; i += 4096)
            sum = char(sum + at[i]);
        if (c.write)
            at[4096] = 'w';
        maps.push_back(at);
    }
    std::vector<long> before;
    for (char* at : maps)
        before.push_back(residentKiB(at));
    releaseShaderCompilerPages();
    for (size_t i = 0; i < maps.size(); ++i) {
        SCOPED_TRACE(cases[i].file);
        ASSERT_GT(before[i], 0);
        const long after = residentKiB(maps[i]);
        if (cases[i].released)
            EXPECT_LT(after, before[i] / 2);
        else
            EXPECT_EQ(after, before[i]);
        // Nothing is lost either way: each page reads as it was.
        EXPECT_EQ(maps[i][0], 'v');
        EXPECT_EQ(maps[i][4096], cases[i].write ? 'w' : 'v');
        ::munmap(maps[i], kBytes);
    }
}

} // namespace
} // namespace vireo
