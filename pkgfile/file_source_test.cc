/*
 * Tests FdStreamBuf and FileSource on a scratch directory holding a file a little over three
 * buffers long. It checks that reads of any size return the exact bytes, that a read error ends
 * the stream without throwing and keeps its errno, that only regular files open and the size limit
 * holds, that a byte can be put back after a direct read and across a refill, and that seeks count
 * buffered bytes. A pipe checks a borrowed descriptor that reads but cannot seek.
 */
#include "pkgfile/file_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace {

class FileSourceTest : public testing::Test {
 protected:
  FileSourceTest() {
    char scratch[] = "/tmp/file-source-XXXXXX";
    dir_ = mkdtemp(scratch);
    path_ = dir_ + "/data";
    // Three buffers plus 123 bytes makes the last refill a partial one.
    for (size_t i = 0; i < 3 * FdStreamBuf::kBufferSize + 123; ++i) {
      // 65536·7 is a multiple of 256 while i / 251 moves by 261 or 262 across 65536 bytes, so
      // bytes one buffer apart differ and a misplaced buffer shows.
      content_.push_back(static_cast<char>(i * 7 + i / 251));
    }
    std::ofstream(path_, std::ios::binary) << content_;
  }
  ~FileSourceTest() override {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  std::string dir_, path_, content_;
};

TEST_F(FileSourceTest, ReadsEveryByteWhateverTheReadSizes) {
  // 1 and 4096 go through refills; kBufferSize − 1 stays just below the direct-read threshold of
  // xsgetn and kBufferSize reaches it; three buffers is read mostly straight from the file.
  for (size_t chunk : {size_t{1}, size_t{4096}, FdStreamBuf::kBufferSize - 1,
                       FdStreamBuf::kBufferSize, 3 * FdStreamBuf::kBufferSize}) {
    SCOPED_TRACE(chunk);
    FileSource source(path_);
    ASSERT_TRUE(source.isOpen());
    std::string got;
    std::string buffer(chunk, '\0');
    // read fails on the last short chunk, but gcount still holds its bytes, so the loop appends
    // them before it stops.
    while (source.read(&buffer[0], buffer.size()) || source.gcount() > 0) {
      got.append(buffer.data(), source.gcount());
    }
    EXPECT_EQ(got, content_);
    EXPECT_EQ(source.error(), 0);
  }
}

TEST_F(FileSourceTest, ByteZeroxFFIsNotEndOfFile) {
  std::ofstream(path_, std::ios::binary) << std::string("\xff\x01", 2);
  FileSource source(path_);
  // 0xFF is a negative char, but underflow goes through to_int_type, so get returns 255 and not
  // eof.
  EXPECT_EQ(source.get(), 0xFF);
  EXPECT_EQ(source.get(), 0x01);
  EXPECT_EQ(source.get(), std::char_traits<char>::eof());
}

TEST_F(FileSourceTest, ReadErrorEndsTheStreamWithoutThrowing) {
  // A directory's descriptor opens, but cannot be read.
  int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  FileSource source(fd);
  ASSERT_TRUE(source.isOpen());
  char byte;
  EXPECT_FALSE(source.read(&byte, 1));
  // read() on a directory fails with EISDIR, which error() keeps.
  EXPECT_EQ(source.error(), EISDIR);
  std::string big(FdStreamBuf::kBufferSize * 2, '\0');
  // Twice kBufferSize takes the direct path, which also ends with 0 bytes instead of an exception.
  EXPECT_EQ(source.rdbuf()->sgetn(&big[0], big.size()), 0);
  close(fd);
}

// Files on flash may have been replaced by anything; only regular files
// are read, and opening never waits (a FIFO without a writer would).
TEST_F(FileSourceTest, OnlyRegularFilesAreOpened) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0644));
  const std::string link = dir_ + "/link";
  ASSERT_EQ(0, symlink(path_.c_str(), link.c_str()));
  // Truncates the data file to the four bytes the limit checks below count on.
  std::ofstream(path_, std::ios::binary) << "data";
  std::string text;
  for (const std::string& path : {fifo, dir_}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(FileSource(path).isOpen());
    EXPECT_EQ(FileRead::Unusable, readRegularFile(path, 100, &text));
  }
  EXPECT_EQ(FileRead::Missing, readRegularFile(dir_ + "/none", 100, &text));
  EXPECT_EQ(FileRead::Missing,
            readRegularFile(path_ + "/below", 100, &text));  // ENOTDIR
  // Links are followed unless asked not to.
  EXPECT_EQ(FileRead::Read, readRegularFile(link, 100, &text));
  EXPECT_EQ("data", text);
  int fd = openRegularFile(link);
  EXPECT_GE(fd, 0);
  close(fd);
  // Without followLinks the link is refused (ELOOP).
  EXPECT_EQ(-1, openRegularFile(link, false));
  // At the limit it is read; one byte more is too long to be one of ours.
  EXPECT_EQ(FileRead::Read, readRegularFile(path_, 4, &text));
  EXPECT_EQ(FileRead::Unusable, readRegularFile(path_, 3, &text));
  EXPECT_EQ("", text);
}

TEST_F(FileSourceTest, MissingFileIsBad) {
  FileSource source(dir_ + "/none");
  EXPECT_FALSE(source.isOpen());
  EXPECT_TRUE(source.bad());
}

TEST_F(FileSourceTest, OneByteCanBePutBackAfterAnyRead) {
  FileSource source(path_);
  std::string big(FdStreamBuf::kBufferSize + 10, '\0');
  std::streambuf* buffer = source.rdbuf();
  // kBufferSize + 10 bytes go straight to the caller's buffer; sungetc then returns the byte
  // copied to buffer_[0].
  ASSERT_EQ(buffer->sgetn(&big[0], big.size()),
            static_cast<std::streamsize>(big.size()));
  char last = big.back();
  EXPECT_EQ(buffer->sungetc(), static_cast<unsigned char>(last));
  EXPECT_EQ(buffer->sbumpc(), static_cast<unsigned char>(last));
  // Across a refill of the get area too.
  FileSource other(path_);
  std::string small(FdStreamBuf::kBufferSize, '\0');
  // Reading kBufferSize − 1 bytes refills once and leaves one byte buffered; sbumpc takes it,
  // sgetc forces a refill, and sungetc must reach back across that refill to buffer_[0].
  ASSERT_EQ(other.rdbuf()->sgetn(&small[0], FdStreamBuf::kBufferSize - 1),
            static_cast<std::streamsize>(FdStreamBuf::kBufferSize - 1));
  ASSERT_EQ(other.rdbuf()->sbumpc(),
            static_cast<unsigned char>(content_[FdStreamBuf::kBufferSize - 1]));
  ASSERT_EQ(other.rdbuf()->sgetc(),
            static_cast<unsigned char>(content_[FdStreamBuf::kBufferSize]));
  EXPECT_EQ(other.rdbuf()->sungetc(),
            static_cast<unsigned char>(content_[FdStreamBuf::kBufferSize - 1]));
}

TEST_F(FileSourceTest, SeeksAccountForBufferedBytes) {
  FileSource source(path_);
  char byte;
  ASSERT_TRUE(source.read(&byte, 1));
  EXPECT_EQ(source.tellg(), 1);
  // The relative seek subtracts the buffered bytes, so it lands at 100001 and not that far past
  // the file offset.
  source.seekg(100000, std::ios::cur);
  EXPECT_EQ(source.tellg(), 100001);
  ASSERT_TRUE(source.read(&byte, 1));
  EXPECT_EQ(byte, content_[100001]);
  source.seekg(5);
  ASSERT_TRUE(source.read(&byte, 1));
  EXPECT_EQ(byte, content_[5]);
}

TEST(FileSourcePipeTest, PipeReadsButDoesNotSeek) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  close(fds[1]);
  {
    FileSource source(fds[0]);
    std::string got(3, '\0');
    EXPECT_TRUE(source.read(&got[0], 3));
    EXPECT_EQ(got, "abc");
    // lseek on a pipe fails, so the relative seek reports -1.
    EXPECT_EQ(source.rdbuf()->pubseekoff(1, std::ios::cur),
              std::streampos(std::streamoff(-1)));
  }
  // A borrowed descriptor stays open.
  EXPECT_EQ(close(fds[0]), 0);
}

}  // namespace
