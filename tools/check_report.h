#ifndef INSTALLER_TOOLS_CHECK_REPORT_H_
#define INSTALLER_TOOLS_CHECK_REPORT_H_

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "model/package.h"
#include "tools/raw_parts.h"

// What "qpk inspect" and "qpk verify" find in a file, told as it is found
// while the file streams past, and the ways of writing it out: as text for
// people, as JSON for scripts, or as the verdict lines of verify. Nothing
// grows with the file but the part list a text report does not keep.

// The key signatures are checked against, and where it came from.
struct CheckedKey {
  std::string fingerprint;  // keyFingerprint
  std::string hex;          // the whole public key
  // "trusted by this build", "from the key file PATH" or "given with --pub"
  std::string source;
  bool development = false;  // the development key
};

class CheckReport {
 public:
  virtual ~CheckReport() = default;

  // In this order: the file, its parts (each, then a shape problem if
  // any), then the packages as the reader walks them, then the end.
  virtual void file(const std::string& path, uint64_t size, uint32_t magic,
                    const CheckedKey& key) = 0;
  virtual void part(const RawPart& part) = 0;
  virtual void shapeProblem(const std::string& problem) = 0;
  // A package's or bundle's header parts, decoded (or not: then only the
  // name and version may be known). member: inside a bundle.
  virtual void header(const PackageInfo& info, bool member, bool decoded) = 0;
  // The signed flags state one magic, the file header carries the other.
  virtual void relabelled(const std::string& package, char madeAs) = 0;
  virtual void bundleList(const std::vector<DependencyEntry>& entries,
                          bool cut) = 0;
  virtual void image(uint64_t length) = 0;
  virtual void fileEntry(uint16_t mode, unsigned variant, uint32_t size,
                         const std::string& name) = 0;
  // The run of entries ends inside an entry ("cut inside an entry name").
  virtual void filesProblem(const std::string& problem) = 0;
  // "good", "bad" or "missing".
  virtual void signature(const std::string& package, const char* verdict) = 0;
  // "good", "bad" or "absent"; members: how many it binds.
  virtual void bundleSignature(const std::string& bundle, const char* verdict,
                               size_t members) = 0;
  // Anything else worth saying: a part out of place, a stray part.
  virtual void note(const std::string& text) = 0;
  virtual void end(bool allGood, int packages) = 0;
};

// inspect's text: every part, header, list, file and verdict.
std::unique_ptr<CheckReport> textReport(std::ostream& out);
// inspect --json: one JSON object with the same facts.
std::unique_ptr<CheckReport> jsonReport(std::ostream& out);
// verify: a line per verdict ("NAME-VERSION: signature: good").
std::unique_ptr<CheckReport> verdictReport(std::ostream& out);

#endif  // INSTALLER_TOOLS_CHECK_REPORT_H_
