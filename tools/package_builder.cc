/*
 * Assembles package and bundle files byte by byte, as runs of little-endian parts. A package body
 * is made of the header part, the optional parts in a fixed order, then Files, with extra parts
 * spliced in after their anchors by joinParts. A SHA-1 digest over everything up to and including
 * the Signature part header is signed, and the result becomes the Signature payload. A bundle body
 * is made of its own parts, then an optional BundleSignature part that binds a digest of those
 * parts to each member's signature bytes, then the member bodies.
 */
#include "tools/package_builder.h"

#include <zlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>

#include "pkgfile/sha1.h"
#include "tools/signer.h"

namespace {

// This is a part before encoding, holding its wire type and payload; partBytes adds the 6-byte
// header.
struct Part {
  uint16_t type;
  std::string payload;
};

void appendLe16(std::string* out, uint16_t value) {
  uint8_t bytes[2];
  storeLe16(bytes, value);
  out->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void appendLe32(std::string* out, uint32_t value) {
  uint8_t bytes[4];
  storeLe32(bytes, value);
  out->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A name in a 16-byte NUL-padded field.
void appendName(std::string* out, const std::string& name) {
  // Longer names are cut to kNameSize and shorter ones are NUL-padded: "lib" becomes "lib"
  // followed by 13 NUL bytes.
  std::string field = name.substr(0, kNameSize);
  field.resize(kNameSize, '\0');
  out->append(field);
}

void addPart(std::vector<Part>* parts, PartType type, std::string payload) {
  parts->push_back(Part{static_cast<uint16_t>(type), std::move(payload)});
}

// The header part and the optional parts after it, in the format's order.
std::vector<Part> headerParts(const HeaderRecipe& recipe, PartType headerType) {
  std::vector<Part> parts;
  addPart(&parts, headerType, headerPayload(recipe));
  // Each optional part is written only when it is set. A set but empty string still makes a part
  // of length 0.
  if (recipe.text24) addPart(&parts, PartType::Text24, *recipe.text24);
  if (recipe.architecture) {
    addPart(&parts, PartType::Architecture, *recipe.architecture);
  }
  if (recipe.text2) addPart(&parts, PartType::Text2, *recipe.text2);
  if (recipe.note) addPart(&parts, PartType::Note, *recipe.note);
  if (recipe.depends) {
    addPart(&parts, PartType::Depends, entryListPayload(*recipe.depends));
  }
  if (recipe.provides) {
    addPart(&parts, PartType::Provides, entryListPayload(*recipe.provides));
  }
  if (recipe.conflicts) {
    addPart(&parts, PartType::Conflicts, entryListPayload(*recipe.conflicts));
  }
  if (recipe.imageData) addPart(&parts, PartType::ImageData, *recipe.imageData);
  return parts;
}

// The parts in order, each first part of a type followed by the extras
// anchored at that type. Extras whose anchor never came are left in
// *unplaced, in their given order.
std::string joinParts(const std::vector<Part>& parts,
                      const std::vector<ExtraPart>& extras,
                      std::vector<const ExtraPart*>* unplaced) {
  // placed keeps each extra to one placement, so when an anchor type occurs twice, the extras go
  // after its first occurrence only. Several extras with the same anchor keep their given order.
  // Extras are matched only against built parts, never against other extras.
  std::vector<bool> placed(extras.size(), false);
  std::string out;
  for (const Part& part : parts) {
    out += partBytes(part.type, part.payload);
    for (size_t i = 0; i < extras.size(); ++i) {
      if (!placed[i] && extras[i].after == part.type) {
        out += partBytes(extras[i].type, extras[i].payload);
        placed[i] = true;
      }
    }
  }
  for (size_t i = 0; i < extras.size(); ++i) {
    if (!placed[i]) unplaced->push_back(&extras[i]);
  }
  return out;
}

// The part header is 6 bytes: a 16-bit type, then a 32-bit payload length.
std::string partHeader(uint16_t type, uint32_t length) {
  std::string out;
  appendLe16(&out, type);
  appendLe32(&out, length);
  return out;
}

// The signature over covered, which ends with the Signature part header,
// cut or padded to the size asked for.
std::string computedSignature(const PackageRecipe& recipe,
                              const std::string& covered) {
  uint8_t digest[kDigestSize];
  SHA1 hash;
  hash.update(covered.data(), covered.size());
  hash.digest(digest);
  uint8_t signature[kSignatureSize];
  // When recipe.key is null, the development key signs.
  signDigest(recipe.key ? *recipe.key : developmentKey(), digest, signature);
  std::string payload(reinterpret_cast<const char*>(signature),
                      sizeof signature);
  // resize cuts or zero-pads the raw signature to signatureSize; with the default size the
  // signature is left whole.
  payload.resize(recipe.signatureSize, '\0');
  return payload;
}

}  // namespace

std::string buildPackageBody(const PackageRecipe& recipe) {
  std::vector<Part> parts = headerParts(recipe, PartType::Header);
  if (recipe.filesPayload)
    addPart(&parts, PartType::Files, *recipe.filesPayload);

  std::vector<const ExtraPart*> unplaced;
  std::string covered = joinParts(parts, recipe.extraParts, &unplaced);
  const uint16_t signatureType = partId(PartType::Signature);
  std::string trailing;
  // An unplaced extra anchored at Signature is kept out of the signed bytes only when a Signature
  // part is built. Every other unplaced extra, and these ones too when no Signature part is built,
  // joins the covered bytes.
  for (const ExtraPart* extra : unplaced) {
    std::string bytes = partBytes(extra->type, extra->payload);
    if (extra->after == signatureType && recipe.signaturePart) {
      trailing += bytes;
    } else {
      covered += bytes;
    }
  }
  // With no Signature part, the covered bytes are the whole body and nothing is signed.
  if (!recipe.signaturePart) return covered;

  // The digest covers the Signature part header too, so the payload's
  // length is fixed before signing.
  std::string payload =
      recipe.signaturePayload
          ? *recipe.signaturePayload
          : computedSignature(
                recipe,
                covered + partHeader(signatureType, static_cast<uint32_t>(
                                                        recipe.signatureSize)));
  // The Signature part is written right after the covered bytes, and any uncovered trailing extras
  // follow it.
  return covered + partBytes(signatureType, payload) + trailing;
}

std::string buildPackage(const PackageRecipe& recipe, uint32_t magic) {
  std::string body = buildPackageBody(recipe);
  // The file header is 8 bytes: magic, then the body length cut to 32 bits.
  return fileHeaderBytes(magic, static_cast<uint32_t>(body.size())) + body;
}

std::string bundleBody(const BundleRecipe& recipe,
                       const std::vector<std::string>& memberBodies) {
  // Copying into a HeaderRecipe keeps only the header fields, so the flag can be added without
  // touching the caller's recipe.
  HeaderRecipe header = recipe;
  if (recipe.bundleSignature) header.flags |= kFlagSignedBundle;
  std::vector<Part> parts = headerParts(header, PartType::BundleHeader);
  if (recipe.bundleList) {
    addPart(&parts, PartType::BundleList, entryListPayload(*recipe.bundleList));
  }
  std::vector<const ExtraPart*> unplaced;
  std::string body = joinParts(parts, recipe.extraParts, &unplaced);
  // In a bundle, every unplaced extra joins the bundle's own parts, whatever its anchor.
  for (const ExtraPart* extra : unplaced) {
    body += partBytes(extra->type, extra->payload);
  }
  if (recipe.bundleSignature) {
    std::vector<MemberSignature> signatures(memberBodies.size());
    for (size_t i = 0; i < memberBodies.size(); ++i) {
      // A member without a signature is bound by zero bytes; it fails on
      // its own anyway.
      if (!memberSignatureOf(memberBodies[i], &signatures[i])) {
        signatures[i].fill(0);
      }
    }
    // The bundle's own digest covers this part's header too.
    body += partHeader(partId(PartType::BundleSignature),
                       static_cast<uint32_t>(
                           bundleSignatureSize(signatures.size())));
    // This digest covers the bundle's own parts through the BundleSignature header. bundleDigest
    // combines it with the member signatures, in member order, and the result is what gets signed.
    uint8_t ownParts[kDigestSize];
    SHA1 hash;
    hash.update(body.data(), body.size());
    hash.digest(ownParts);
    uint8_t signature[kSignatureSize];
    signDigest(recipe.key ? *recipe.key : developmentKey(),
               bundleDigest(ownParts, signatures).data(), signature);
    // The payload is a 16-bit member count, then each member's signature bytes, then the bundle's
    // own signature. The header written above already gave its length from bundleSignatureSize for
    // this count.
    appendLe16(&body, static_cast<uint16_t>(signatures.size()));
    for (const MemberSignature& member : signatures) {
      body.append(reinterpret_cast<const char*>(member.data()), member.size());
    }
    body.append(reinterpret_cast<const char*>(signature), sizeof signature);
  }
  // The member bodies follow unchanged, after all of the bundle's own parts.
  for (const std::string& member : memberBodies) body += member;
  return body;
}

std::string buildBundle(const BundleRecipe& recipe, uint32_t magic) {
  std::vector<std::string> members;
  for (const PackageRecipe& member : recipe.members) {
    // Each member is built and signed as a package body first, because the bundle signature needs
    // the members' signature bytes.
    members.push_back(buildPackageBody(member));
  }
  std::string body = bundleBody(recipe, members);
  return fileHeaderBytes(magic, static_cast<uint32_t>(body.size())) + body;
}

std::string headerPartsBytes(const HeaderRecipe& recipe, PartType headerType) {
  std::vector<const ExtraPart*> unplaced;
  // With no extras passed in, unplaced stays empty.
  return joinParts(headerParts(recipe, headerType), {}, &unplaced);
}

bool memberSignatureOf(const std::string& body, MemberSignature* signature) {
  size_t at = 0;
  // The loop walks the parts from the start of the body, and each part needs a full 6-byte header.
  // The first Signature part found decides the result.
  while (at + kPartHeaderSize <= body.size()) {
    const uint16_t type = loadLe16(body.data() + at);
    const uint32_t length = loadLe32(body.data() + at + 2);
    const size_t payload = at + kPartHeaderSize;
    if (type == partId(PartType::Signature)) {
      // A Signature part shorter than kSignatureSize, or one cut off by the end of the body, gives
      // false instead of a partial copy.
      if (length < kSignatureSize || payload + kSignatureSize > body.size()) {
        return false;
      }
      std::copy(body.begin() + payload, body.begin() + payload + kSignatureSize,
                signature->begin());
      return true;
    }
    // The length is compared against the bytes left rather than added to payload, so a length near
    // the 32-bit limit cannot wrap the sum.
    if (length > body.size() - payload) return false;
    at = payload + length;
  }
  return false;
}

std::string fileHeaderBytes(uint32_t magic, uint32_t bodyLength) {
  std::string out;
  appendLe32(&out, magic);
  appendLe32(&out, bodyLength);
  return out;
}

std::string partBytes(uint16_t type, const std::string& payload) {
  return partHeader(type, static_cast<uint32_t>(payload.size())) + payload;
}

std::string partBytes(PartType type, const std::string& payload) {
  return partBytes(static_cast<uint16_t>(type), payload);
}

std::string headerPayload(const HeaderRecipe& recipe) {
  std::string out;
  appendName(&out, recipe.name);
  appendLe32(&out, recipe.version);
  appendLe32(&out, recipe.buildTime);
  // The fields are 16 name bytes, version, build time, 8 zero bytes and flags, 36 bytes in all.
  // resize then cuts or zero-pads them to headerSize, so a headerSize of 32 drops flags.
  out.append(8, '\0');
  appendLe32(&out, recipe.flags);
  out.resize(recipe.headerSize, '\0');
  return out;
}

std::string entryListPayload(const std::vector<DependencyEntry>& entries) {
  std::string out;
  // The count is cut to 16 bits. Each entry is 32 bytes: a 16-byte name, min, a zero word, max,
  // and precedence written as its two's-complement bits.
  appendLe16(&out, static_cast<uint16_t>(entries.size()));
  for (const DependencyEntry& entry : entries) {
    appendName(&out, entry.name);
    appendLe32(&out, entry.minVersion);
    appendLe32(&out, 0);
    appendLe32(&out, entry.maxVersion);
    appendLe32(&out, static_cast<uint32_t>(entry.precedence));
  }
  return out;
}

std::string fileEntryBytes(const std::vector<FileEntry>& entries) {
  std::string out;
  for (const FileEntry& entry : entries) {
    std::string name = entry.name.substr(0, 0xFFFF);
    FileEntryHeader fields;
    fields.mode = entry.mode;
    fields.variant = entry.hardwareVariant;
    // The data size is stored cut to 32 bits.
    fields.dataSize = static_cast<uint32_t>(entry.data.size());
    fields.nameLength = static_cast<uint16_t>(name.size());
    uint8_t header[kFileEntryHeaderSize];
    encodeFileEntryHeader(fields, header);
    out.append(reinterpret_cast<const char*>(header), sizeof header);
    out += name;
    out += entry.data;
  }
  return out;
}

bool zlibCompress(const std::string& data, int level, std::string* out) {
  // compressBound gives the largest output zlib may produce. On success compress2 sets size to the
  // real length, and out is trimmed to that length.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  out->assign(size, '\0');
  int result = compress2(reinterpret_cast<Bytef*>(&(*out)[0]), &size,
                         reinterpret_cast<const Bytef*>(data.data()),
                         static_cast<uLong>(data.size()), level);
  if (result != Z_OK) {
    out->clear();
    return false;
  }
  out->resize(size);
  return true;
}

std::string compressFiles(const std::vector<FileEntry>& entries) {
  std::string out;
  if (!zlibCompress(fileEntryBytes(entries), Z_BEST_COMPRESSION, &out)) {
    std::abort();
  }
  return out;
}

bool writeBytesToFile(const std::string& path, const std::string& bytes,
                      std::string* error) {
  std::ofstream out(
      path, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
  if (!out) {
    *error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
  }
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // close flushes the stream, so the check after it also catches a write that failed during the
  // flush.
  out.close();
  if (!out) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
