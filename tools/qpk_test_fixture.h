#ifndef INSTALLER_TOOLS_QPK_TEST_FIXTURE_H_
#define INSTALLER_TOOLS_QPK_TEST_FIXTURE_H_

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkgfile/package_format.h"
#include "pkgfile/package_reader.h"
#include "store/inflate_stream.h"
#include "tests/sandbox.h"
#include "tools/qpk_cli.h"

// The fixture of the tests that run qpk's commands in-process, shared by
// the test files of the commands. It lives outside any anonymous namespace
// on purpose: googletest wants the one QpkTest fixture type in every file
// that names the QpkTest suite.
class QpkTest : public ::testing::Test {
 protected:
  // One decoded file entry of a package's Files part.
  struct Entry {
    std::string name;
    uint16_t mode;
    unsigned variant;
    std::string data;
  };

  QpkTest() : sandbox_({"/tree", "/tree/bin", "/tree/etc", "/out"}) {
    sandbox_.writeFile("/tree/bin/tool", "#!/bin/sh\necho tool\n", 0755);
    sandbox_.writeFile("/tree/etc/tool.conf", "level=3\n", 0640);
  }

  // Runs qpk with the arguments; keeps its output and messages.
  int qpk(std::vector<std::string> args) {
    std::ostringstream out, err;
    int status = runQpk(args, out, err);
    out_ = out.str();
    err_ = err.str();
    return status;
  }

  std::string path(const std::string& routerPath) const {
    return sandbox_.path(routerPath);
  }

  // Builds a package of the sample tree with the development key.
  int build(const std::string& output, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"build",      "--name", "tool",
                                     "--version",  "3.20.1", "--build-time",
                                     "1700000000", "-o",     path(output)};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path("/tree"));
    return qpk(args);
  }

  // Makes a fresh key file and returns its path.
  std::string newKey(const std::string& name) {
    std::string file = path("/out/" + name);
    EXPECT_EQ(kQpkOk, qpk({"keygen", file})) << err_;
    return file;
  }

  // The file entries of the first package in the file.
  std::vector<Entry> filesOf(const std::string& routerPath) {
    std::vector<Entry> entries;
    std::ifstream in(path(routerPath), std::ios_base::binary);
    PackageReader reader(in, true, nullptr);
    reader.want(PartType::Files);
    if (reader.nextPart() != partId(PartType::Files)) return entries;
    InflateIStream inflate(reader.rdbuf());
    char header[kFileEntryHeaderSize];
    while (inflate.read(header, sizeof header)) {
      const uint8_t* bytes = reinterpret_cast<const uint8_t*>(header);
      Entry entry;
      entry.mode = loadLe16(bytes + kFileEntryModeOffset);
      entry.variant = bytes[kFileEntryVariantOffset];
      entry.name.resize(loadLe16(bytes + kFileEntryNameSizeOffset));
      entry.data.resize(loadLe32(bytes + kFileEntryDataSizeOffset));
      inflate.read(&entry.name[0], entry.name.size());
      inflate.read(&entry.data[0], entry.data.size());
      if (!inflate) break;
      entries.push_back(entry);
    }
    return entries;
  }

  void flipByte(const std::string& routerPath, size_t offset) {
    std::string bytes = sandbox_.readFile(routerPath);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] ^= 0x01;
    sandbox_.writeFile(routerPath, bytes);
  }

  Sandbox sandbox_;
  std::string out_;
  std::string err_;
};

#endif  // INSTALLER_TOOLS_QPK_TEST_FIXTURE_H_
