// Walks arbitrary bytes as a package file the way the installer does:
// every part type wanted, the header decoder on every header part, the
// list decoder on every list, the Files part inflated entry by entry, and
// the signature check wherever a Signature or BundleSignature part is
// current. Run twice: with
// hashing and a copy sink (stream install), and with both off (the seeking
// path of the stream buffer).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "model/package.h"
#include "pkgfile/bundle_signature.h"
#include "pkgfile/package_format.h"
#include "pkgfile/package_reader.h"
#include "store/inflate_stream.h"

namespace {

// Reads the file entries as the unpacker does, data passed over by
// seeking forward.
void walkFiles(PackageReader& reader) {
  InflateIStream inflate(reader.rdbuf());
  char header[kFileEntryHeaderSize];
  std::string name;
  while (inflate.read(header, sizeof header)) {
    const FileEntryHeader fields = decodeFileEntryHeader(header);
    name.resize(fields.nameLength);
    if (!inflate.read(&name[0], static_cast<std::streamsize>(name.size()))) {
      return;
    }
    uint32_t size = fields.dataSize;
    // Read a little of the data, then skip the rest.
    char data[64];
    uint32_t first = size < sizeof data ? size : sizeof data;
    if (!inflate.read(data, first)) return;
    inflate.seekg(size - first, std::ios_base::cur);
  }
}

// Moves around inside an uninteresting payload: tellg, peek, readsome, a
// forward seek and, where the buffer allows it (hashing and copying off),
// one back. Every move stays inside the payload, so that the walk goes on
// to the parts after it.
void pokePayload(PackageReader& reader, bool seekable) {
  const std::streamoff length = reader.partLength();
  char buffer[16];
  reader.peek();
  reader.readsome(buffer, sizeof buffer);
  if (std::streamoff(reader.tellg()) + 3 <= length) reader.seekg(3, std::ios_base::cur);
  if (seekable && length >= 1) reader.seekg(1);
  if (std::streamoff(reader.tellg()) + 2 <= length) reader.read(buffer, 2);
}

void walk(const std::string& bytes, bool hashing, bool copying) {
  std::istringstream source(bytes);
  std::ostringstream sink;
  PackageReader reader(source, hashing, copying ? sink.rdbuf() : nullptr);
  for (PartType type : kAllPartTypes) reader.want(type);
  reader.want(7);  // an id without a name
  reader.totalLength();
  reader.isMagicB();

  int32_t type = reader.nextPart();
  while (type != -1) {
    reader.partLength();
    reader.partOffset();
    if (type == partId(PartType::Header) ||
        type == partId(PartType::BundleHeader)) {
      PackageInfo info;
      // readHeader moves on by itself; a false return may leave the
      // header current.
      type = readHeader(reader, info) ? reader.partType() : reader.nextPart();
      continue;
    }
    if (type == partId(PartType::Depends) ||
        type == partId(PartType::Provides) ||
        type == partId(PartType::Conflicts) ||
        type == partId(PartType::BundleList)) {
      std::vector<DependencyEntry> entries;
      (void)readEntryList(reader, entries);
    } else if (type == partId(PartType::Files)) {
      walkFiles(reader);
    } else if (type == partId(PartType::Signature)) {
      (void)reader.verifySignature();
    } else if (type == partId(PartType::BundleSignature)) {
      std::vector<MemberSignature> members;
      // A bundle signature that holds names as many members as its
      // payload has room for; one that fails names none.
      if (reader.verifyBundleSignature(&members)
              ? bundleSignatureSize(members.size()) != reader.partLength()
              : !members.empty()) {
        std::abort();
      }
    } else {
      pokePayload(reader, !hashing && !copying);
    }
    type = reader.nextPart();
  }
  // Once over, the reader stays over.
  reader.nextPart();
  if (!reader.atEnd()) std::abort();

  // The copy is what a stream install keeps as the package's image: it
  // must be the consumed bytes, each once, in order.
  if (copying && bytes.compare(0, sink.str().size(), sink.str()) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  walk(bytes, true, true);
  walk(bytes, false, false);
  return 0;
}
