#ifndef INSTALLER_STORE_LAYOUT_H_
#define INSTALLER_STORE_LAYOUT_H_

#include <string>

// The fixed paths of the router's file systems. On the router every path is
// absolute ("/flash/var/pdb/"); tests root the same layout in a scratch
// directory with rootedAt(), so that the code under test never needs to
// change the process root.
struct Layout {
  std::string flash = "/flash";
  std::string flashBoot = "/flash/boot";
  std::string ram = "/ram";
  std::string database = "/flash/var/pdb/";       // one directory per package
  std::string schedules = "/ram/pdb/";            // + name + "/schedule"
  std::string keptImages = "/rw/pckg/.images/";   // + name
  std::string aside = "/flash/x/";                // + name: a disabled package
  std::string packageDir1 = "/flash/rw/pckg/";
  std::string packageDir2 = "/flash/var/pckg/";
  std::string downgradeMarker = "/rw/DOWNGRADE";
  std::string bootImage = "/flash/bootimage";
  std::string upgradedMarker = "/flash/UPGRADED";
  std::string changedMarker = "/flash/PCKGS_CHANGED";
  std::string manifest = "/ram/MANIFEST";
  std::string postlog = "/flash/postlog";
  // Where stream mode writes the received image ("/flash/var/pdb//image"),
  // and the same file as the change set names it when moving it.
  std::string streamImageOpen = "/flash/var/pdb//image";
  std::string streamImage = "/flash/var/pdb/image";

  // The same layout with every path put under prefix (no trailing "/").
  static Layout rootedAt(const std::string& prefix) {
    Layout layout;
    for (std::string* path :
         {&layout.flash, &layout.flashBoot, &layout.ram, &layout.database,
          &layout.schedules, &layout.keptImages, &layout.aside, &layout.packageDir1,
          &layout.packageDir2, &layout.downgradeMarker, &layout.bootImage,
          &layout.upgradedMarker, &layout.changedMarker, &layout.manifest,
          &layout.postlog, &layout.streamImageOpen, &layout.streamImage}) {
      *path = prefix + *path;
    }
    return layout;
  }
};

#endif  // INSTALLER_STORE_LAYOUT_H_
