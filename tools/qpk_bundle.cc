/*
 * Builds a bundle file out of already built package files and reports what it wrote. runBundle
 * reads the header options, then passes each member path to readMember, which checks the file's
 * part layout and returns the member's name, size and trailing signature bytes. It then refuses
 * repeated names, more than 65535 members and any --list entry that names no member. Unless
 * --unsigned is given, it picks a signing key and hands the collected BundleSource to writeBundle,
 * which writes into an OutputFile that is committed only after the write succeeds.
 */
#include "tools/qpk_bundle.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "pkgfile/package_format.h"
#include "pkgfile/signature.h"
#include "tools/package_builder.h"
#include "tools/package_writer.h"
#include "tools/qpk_build.h"
#include "tools/qpk_cli.h"
#include "tools/qpk_files.h"
#include "tools/qpk_keys.h"
#include "tools/raw_parts.h"
#include "tools/signer.h"

namespace {

// Checks a member package file and notes what the bundle needs of it: its
// size, its name and its signature bytes. Only part headers and the few
// bytes wanted are read.
bool readMember(const std::string& path, BundleMember* member,
                std::string* name, std::string* error) {
  InputFile file;
  if (!file.open(path, error)) return false;
  std::string problem;
  uint32_t magic = kMagicNone;
  size_t parts = 0;
  size_t headers = 0;
  RawPart first{};
  RawPart last{};
  // The callback sees every part in file order; headers counts both header kinds, so a member that
  // is itself a bundle, or holds two packages, is caught below.
  walkRawParts(
      file,
      [&](const RawPart& part) {
        if (part.type == partId(PartType::Header) ||
            part.type == partId(PartType::BundleHeader)) {
          ++headers;
        }
        // The post-increment compares the old count, so only the very first part is copied into
        // first, while last keeps being overwritten and ends as the final part.
        if (parts++ == 0) first = part;
        last = part;
      },
      &problem, &magic);
  // Only the first matching case sets problem; a bad magic replaces any error from the walk, while
  // the later checks run only when the walk reported none.
  if (magic != kMagicA && magic != kMagicB) {
    problem = "not a package file";
  } else if (problem.empty() && magic == kMagicB) {
    problem = "a magic-B package cannot be a bundle member";
  } else if (problem.empty() &&
             (parts == 0 || first.type != partId(PartType::Header))) {
    problem = "does not start with a package header (a bundle?)";
  } else if (problem.empty() && (last.type != partId(PartType::Signature) ||
                                 last.length < kSignatureSize)) {
    problem = "does not end with a signature";
  } else if (problem.empty() && headers != 1) {
    problem = "holds more than one package";
  }
  if (problem.empty()) {
    char field[kNameSize];
    std::string why;
    // Checking first.length keeps the name read inside the header part; the signature read needs
    // no extra check, as last.length was already found to be at least kSignatureSize.
    if (first.length < kNameSize ||
        !file.readExactly(first.offset + kPartHeaderSize, field, sizeof field,
                          &why) ||
        !file.readExactly(last.offset + kPartHeaderSize,
                          member->signature.data(), kSignatureSize, &why)) {
      // A failed read may leave why empty, so a generic reason stands in for it.
      problem = why.empty() ? "its header is cut short" : why;
    } else {
      // strnlen stops at the first NUL or at kNameSize, so a name that fills the whole field still
      // ends within bounds.
      name->assign(field, strnlen(field, sizeof field));
    }
  }
  if (!problem.empty()) {
    *error = path + ": " + problem;
    return false;
  }
  member->path = path;
  member->size = file.size();
  return true;
}

}  // namespace

int runBundle(const std::vector<std::string>& args, std::ostream& out,
              std::ostream& err, bool showProgress) {
  HeaderOptions options;
  int status = readHeaderOptions(args, true, &options, err);
  if (status != kQpkOk) return status;
  if (options.positional.empty()) {
    err << "usage: qpk bundle [options] -o OUTPUT MEMBER... (qpk bundle "
           "--help)\n";
    return kQpkUsage;
  }
  status = requireNameAndVersion(options, err);
  if (status != kQpkOk) return status;
  std::string error;
  BundleSource source;
  PrivateKey key;
  // Once ok is false, the member loop and every later step are skipped down to the error report.
  bool ok = completeHeader(&options, &error) &&
            parseEntries(options.bundleList, "--list", &source.bundleList,
                         &error);
  // The members, each checked; one name may come only once, since the
  // installer keeps one record per name.
  std::vector<std::string> names;
  for (size_t i = 0; ok && i < options.positional.size(); ++i) {
    BundleMember member;
    std::string name;
    ok = readMember(options.positional[i], &member, &name, &error);
    if (!ok) break;
    auto same = std::find(names.begin(), names.end(), name);
    if (same != names.end()) {
      error = member.path + ": a second member named " + name + " (the first is " +
              options.positional[static_cast<size_t>(same - names.begin())] +
              ")";
      ok = false;
      break;
    }
    names.push_back(name);
    source.members.push_back(member);
  }
  if (ok && source.members.size() > 0xFFFF) {
    error = "too many members (at most 65535)";
    ok = false;
  }
  // A list entry names members to bring in disabled; one that names none
  // is a mistake the installer would pass over in silence.
  if (ok && source.bundleList) {
    for (const DependencyEntry& entry : *source.bundleList) {
      if (std::find(names.begin(), names.end(), entry.name) == names.end()) {
        std::string all;
        for (const std::string& name : names) {
          all += (all.empty() ? "" : ", ") + name;
        }
        error = "--list " + entry.name + ": names no member of the bundle (" +
                all + ")";
        ok = false;
        break;
      }
    }
  }
  const bool sign = !options.unsignedBundle;
  if (ok && sign) ok = chooseSigningKey(options.keyFile, trustedPublicKey(), &key, err,
                            &error);
  std::string fingerprint;
  OutputFile output;
  if (ok) {
    source.header = options.recipe;
    source.imagePath = options.image;
    if (sign) {
      source.key = &key;
      // The fingerprint is taken here because the key is wiped before the success message is
      // printed.
      fingerprint = fingerprintOf(key);
    }
    // Nothing is committed when opening or writeBundle fails, so a failed run does not leave a
    // finished bundle at the output path.
    ok = output.open(options.output, 0644, &error) &&
         writeBundle(source, &output,
                     progressLine("bundling " + options.name, err,
                                  showProgress),
                     &error) &&
         output.commit(true, &error);
  }
  // The key is wiped on both the failure and success paths; when no key was loaded, it wipes the
  // unused default object.
  OPENSSL_cleanse(&key, sizeof key);
  if (!ok) {
    err << "qpk: " << error << "\n";
    return kQpkFailed;
  }
  if (sign) out << "signed the bundle with key " << fingerprint << "\n";
  out << "wrote " << options.output << " (" << output.size() << " bytes, "
      << source.members.size()
      << (source.members.size() == 1 ? " member)\n" : " members)\n");
  return kQpkOk;
}
