#include "frontend/stream_install.h"

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "frontend/actions.h"
#include "frontend/installer.h"
#include "model/names.h"
#include "pkgfile/package_format.h"
#include "pkgfile/package_reader.h"
#include "platform/platform.h"
#include "store/change_set.h"
#include "store/package_db.h"
#include "store/package_install.h"

namespace {

// How one package fared. A refused package was turned away by the
// installation check, which has said why; a failed one was broken or could
// not be written, and what it staged must not reach flash.
enum class Admission { Installed, PassedOver, Refused, Failed };

bool bootImageRequested(Installer& installer) {
  return installer.platform().getEnv("bootimage") != nullptr;
}

// Moves the reader to the next member's Header part, or to the end. With
// check, a Signature part met on the way is verified, so that a member
// passed over is still held to the signature its bundle binds.
void skipToNextHeader(PackageReader& reader, bool check) {
  while (!reader.atPart(PartType::Header) && !reader.atEnd()) {
    if (check && reader.atPart(PartType::Signature)) {
      static_cast<void>(reader.verifySignature());
    }
    reader.nextPart();
  }
}

// Takes the first installed record of that name out of the installed set.
void dropInstalled(Installer& installer, const std::string& name) {
  long index = findInstalledIndex(installer.installed, name);
  if (index >= 0)
    installer.installed.erase(installer.installed.begin() + index);
}

// Checks and installs the package whose Header part is current, and says
// why a package was not installed. For a
// refused bundle member the record returned is the installed one of the
// same name, if any, which then counts as present.
Package* admit(Installer& installer, ChangeSet& changes, PackageReader& reader,
               InstallFlags flags, const UserStateMap& userStates,
               const DependencyEntry* bundleLink,
               const std::set<std::string>* listed, bool sealed,
               std::string* databaseDir, bool* bootFlag, Admission* outcome) {
  *outcome = Admission::Failed;
  auto record = std::make_unique<Package>();
  // Set before anything is reported, so that a member's messages name its
  // bundle.
  if (bundleLink != nullptr) record->bundle = *bundleLink;
  if (!readHeader(reader, *record)) {
    // A member whose header cannot be read means a cut or damaged bundle:
    // the members after it, which the new version may well bring, would
    // otherwise be uninstalled as dropped.
    if (bundleLink != nullptr) reportBrokenPackage(installer, *record);
    return nullptr;
  }
  if (!isSafePackageName(record->name) ||
      !magicAsStated(reader, record->flags)) {
    reportBrokenPackage(installer, *record);
    return nullptr;
  }
  const Layout& layout = installer.layout();
  if (record->keepsImage && databaseDir != nullptr) {
    *databaseDir = layout.database + record->name + "/";
  }

  bool inBundle = bundleLink != nullptr;
  InstallVerdict verdict = checkCandidate(
      installer.system(), *record, inBundle,
      inBundle ? CheckMode::ofMember() : CheckMode::ofPackage(flags));
  // The very package that is installed (same version, build time and
  // origin) is passed over: the check has said so, and writing every file
  // again at every run would wear the flash for nothing.
  if (Package* same = findInstalled(installer.installed, record->name)) {
    if (comparePackages(*record, *same) == 0 &&
        same->bundle.name.empty() == !inBundle) {
      *outcome = Admission::PassedOver;
      if (databaseDir != nullptr) databaseDir->clear();
      if (bootFlag != nullptr) *bootFlag = false;
      if (inBundle) {
        skipToNextHeader(reader, sealed);
        same->bundle = *bundleLink;
      }
      return same;
    }
  }
  auto userState = userStates.find(record->name);
  if (userState != userStates.end()) {
    record->disabled = userState->second;
    record->userForced = true;
  } else {
    // A member on its bundle's list goes in disabled unless the user chose
    // its state.
    record->disabled = listed != nullptr && listed->count(record->name) != 0;
  }
  // A conflict with an enabled package brings the package in disabled
  // rather than keeping it out.
  if (verdict & kVerdictConflict) {
    verdict &= ~kVerdictConflict;
    record->disabled = true;
  }
  if (verdict & ~(flags | kVerdictSameVersion)) {
    *outcome = Admission::Refused;
    if (!inBundle) return nullptr;
    skipToNextHeader(reader, sealed);
    return findInstalled(installer.installed, record->name);
  }

  if (!reader.isMagicB()) {
    long index = findInstalledIndex(installer.installed, record->name);
    if (index >= 0) {
      PackageDb db(installer.system(), layout);
      db.uninstallPackage(*installer.installed[index], changes);
      installer.installed.erase(installer.installed.begin() + index);
    }
  }
  if (!installPackage(installer.system(), layout, *record, changes, reader)) {
    return nullptr;
  }

  Package* installed = record.get();
  const bool carriesBootImage = (installed->flags & kFlagBootImage) != 0;
  installer.installed.push_back(std::move(record));
  *outcome = Admission::Installed;
  if (bootFlag != nullptr) {
    *bootFlag = carriesBootImage && bootImageRequested(installer);
  }
  // A bundle plans once, after its last member: planned halfway, a bundle
  // whose first members come in disabled would look like one with no
  // active member left and be uninstalled on the spot.
  if (inBundle) return installed;
  applyPendingActions(installer, changes, Verbosity::Silent);
  // The planning may have taken the record out again; never hand back a
  // pointer to a deleted record.
  for (const auto& package : installer.installed) {
    if (package.get() == installed) return installed;
  }
  return nullptr;
}

}  // namespace

int installStream(Installer& installer, ChangeSet& changes,
                  std::istream& source, InstallFlags flags,
                  const UserStateMap& userStates, std::streambuf* sink,
                  std::string* databaseDir, bool* bootFlag,
                  bool* passedOver) {
  if (passedOver != nullptr) *passedOver = false;
  PackageReader reader(source, true, sink);
  for (PartType type :
       {PartType::Header, PartType::BundleHeader, PartType::BundleList,
        PartType::Architecture, PartType::Depends, PartType::Provides,
        PartType::Conflicts, PartType::ImageData, PartType::Files,
        PartType::Signature}) {
    reader.want(type);
  }
  reader.nextPart();
  if (reader.atPart(PartType::BundleHeader)) {
    // Only a bundle's own parts may hold its signature; anywhere else the
    // part is passed over like any unknown one.
    reader.want(PartType::BundleSignature);
    return installBundle(installer, changes, reader, flags, userStates,
                         databaseDir, bootFlag, passedOver);
  }
  Admission outcome;
  Package* installed =
      admit(installer, changes, reader, flags, userStates, nullptr, nullptr,
            false, databaseDir, bootFlag, &outcome);
  if (passedOver != nullptr) *passedOver = outcome == Admission::PassedOver;
  return installed != nullptr ? kStreamInstalled : kStreamFailed;
}

int installBundle(Installer& installer, ChangeSet& changes,
                  PackageReader& reader, InstallFlags flags,
                  const UserStateMap& userStates, std::string* databaseDir,
                  bool* bootFlag, bool* passedOver) {
  if (bootFlag != nullptr) *bootFlag = false;
  if (passedOver != nullptr) *passedOver = false;
  auto record = std::make_unique<Package>();
  if (!readHeader(reader, *record)) return kStreamFailed;
  if (!isSafePackageName(record->name) ||
      !magicAsStated(reader, record->flags)) {
    reportBrokenPackage(installer, *record);
    return kStreamFailed;
  }
  if (reader.atPart(PartType::ImageData)) reader.nextPart();
  if (record->keepsImage && databaseDir != nullptr) {
    *databaseDir = installer.layout().database + record->name + "/";
  }
  // The members the bundle brings in disabled, unless the user chose their
  // state. Only its own members: a listed name that is not one of them
  // touches no other package.
  std::set<std::string> listed;
  if (reader.atPart(PartType::BundleList)) {
    std::vector<DependencyEntry> entries;
    // A list cut short leaves the reader failed: no member can follow, and
    // the bundle ends as one without members.
    static_cast<void>(readEntryList(reader, entries));
    for (const DependencyEntry& entry : entries) listed.insert(entry.name);
    reader.nextPart();
  }
  // A signed bundle's own parts are what its signature covers; its
  // members are bound to it, in number and order, by their signatures.
  std::vector<MemberSignature> bound;
  const bool sealed = reader.atPart(PartType::BundleSignature);
  if (sealed && !reader.verifyBundleSignature(&bound)) {
    reportBrokenPackage(installer, *record);
    return kStreamFailed;
  }
  reader.unwant(PartType::BundleSignature);
  if (sealed) {
    reader.nextPart();
  } else if ((record->flags & kFlagSignedBundle) != 0) {
    // Signed, but its signature is gone: taken out or renamed.
    reportBrokenPackage(installer, *record);
    return kStreamFailed;
  }
  if (!sealed && installer.requireSignedBundles) {
    installer.error("can not install %s: the bundle is not signed",
                    displayText(*record).c_str());
    return kStreamBundleRefused;
  }

  InstallVerdict verdict = checkCandidate(installer.system(), *record, false,
                                          CheckMode::ofRun(flags));
  // The very bundle that is installed is passed over, as a package is.
  const Package* same = findInstalled(installer.installed, record->name);
  if (same != nullptr && same->isBundle &&
      comparePackages(*record, *same) == 0) {
    if (databaseDir != nullptr) databaseDir->clear();
    if (passedOver != nullptr) *passedOver = true;
    return kStreamInstalled;
  }
  if (verdict & ~flags) return kStreamBundleRefused;
  // Anyone holding one signed package can wrap it in a bundle of any name.
  // Unsigned, a bundle does not take the place of a package that is not a
  // bundle.
  if (!sealed && same != nullptr && !same->isBundle) {
    installer.warning("can not install %s: an unsigned bundle does not "
                      "replace the package %s",
                      displayText(*record).c_str(),
                      displayText(*same).c_str());
    return kStreamBundleRefused;
  }

  removeInstalled(installer, changes, record->name);
  PackageDb db(installer.system(), installer.layout());
  if (!db.registerPackage(*record, changes)) return kStreamFailed;
  const DependencyEntry link = bundleLink(*record);
  dropInstalled(installer, record->name);
  installer.installed.push_back(std::move(record));

  std::set<std::string> oldMembers;
  for (const auto& package : installer.installed) {
    if (package->bundle.name == link.name) oldMembers.insert(package->name);
  }

  int count = 0;
  size_t position = 0;
  // Worded for the bundle as the link names it: the record itself now
  // belongs to the installed set.
  Package shown;
  shown.name = link.name;
  shown.version = link.minVersion;
  while (reader.atPart(PartType::Header)) {
    bool memberBoot = false;
    Admission outcome;
    const uint32_t held = reader.signaturesHeld();
    Package* member = admit(installer, changes, reader, flags, userStates,
                            &link, &listed, sealed, nullptr, &memberBoot,
                            &outcome);
    // A member that was broken or could not be written fails the whole
    // bundle, so that the caller drops everything it staged.
    if (outcome == Admission::Failed) return kStreamFailed;
    // In a signed bundle every member, installed or passed over, must be
    // the one the bundle's signature names at its place.
    if (sealed && (position >= bound.size() ||
                   reader.signaturesHeld() != held + 1 ||
                   reader.lastSignature() != bound[position])) {
      reportBrokenPackage(installer, shown);
      return kStreamFailed;
    }
    ++position;
    if (member == nullptr) continue;
    ++count;
    oldMembers.erase(member->name);
    if (bootFlag != nullptr && memberBoot) *bootFlag = true;
  }
  // The members must run to the end that the file header states. A bundle
  // cut short, or with something else after its members, would otherwise
  // have the members it failed to deliver uninstalled as dropped.
  if (!reader.atEnd() || reader.partOffset() < reader.totalLength() ||
      (sealed && position != bound.size())) {
    reportBrokenPackage(installer, shown);
    return kStreamFailed;
  }
  if (count == 0) return kStreamBundleEmpty;

  // Members of the previous version that this one no longer brings go,
  // when a signed bundle says so. An unsigned one could claim any name for
  // itself and leave out any member; those it leaves out stay.
  for (const std::string& name : oldMembers) {
    Package* old = findInstalled(installer.installed, name);
    if (old == nullptr) continue;
    if (sealed) {
      old->pendingAction = PendingAction::Uninstall;
    } else {
      installer.warning("%s stays: the unsigned bundle %s does not remove it",
                        displayText(*old).c_str(),
                        displayText(link).c_str());
    }
  }
  applyPendingActions(installer, changes, Verbosity::Silent);
  installer.status("");
  installer.info("installed %s", displayText(link).c_str());
  return kStreamInstalled;
}
