// A folder's ZIP past 4 GiB, read by unzip: long, as every byte goes through
// the CRC and through unzip.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ZipTestSupport.h"

using namespace ziptest;

namespace {

// Past 4 GiB: an entry of 4 GiB and more, and an offset past 4 GiB for the
// entry after it. Sparse, but every byte goes through the CRC and unzip.
TEST_F(ZipStreamTest, EntriesAndOffsetsPastFourGiB) {
    const std::string big = m_dir.filePath("big").toStdString();
    const uint64_t size = (uint64_t(4) << 30) + 12345;
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, "end", 3, off_t(size - 3)), 3);
    close(fd);
    const std::string a = Write("a", "after");
    CZipStream zip({{"big", big, size, 0}, {"a", a, 5, 0}}, OpenPlain());
    const std::string archive = Make(zip, 1 << 20);
    int status = 0;
    const std::string tested = Shell("unzip -t " + Quoted(archive), status);
    EXPECT_EQ(status, 0) << tested;
    EXPECT_EQ(Shell("unzip -p " + Quoted(archive) + " a", status), "after");
}

} // namespace
