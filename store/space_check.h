#ifndef INSTALLER_STORE_SPACE_CHECK_H_
#define INSTALLER_STORE_SPACE_CHECK_H_

#include <cstdint>
#include <string>

class ChangeSet;

// The free space of one file system as the free-space check tallies it.
struct FsSpace {
  std::string mountPath;
  uint32_t blockSize = 1;
  // All free blocks, including those kept for the superuser. Signed so that
  // a tally can go below zero; 64 bits so that it cannot wrap.
  int64_t freeBlocks = 0;
  // Free inodes; counted only when the file system reports them.
  int64_t freeInodes = 0;
  bool countsInodes = false;
  // The file system's device, when mountPath could be looked at: a change
  // counts against the file system its path is on.
  uint64_t device = 0;
  bool knowsDevice = false;
  // The lowest the tallies go after any step of the commit that takes room
  // or inodes, and at its end.
  int64_t lowestBlocks = 0;
  int64_t lowestInodes = 0;

  // statfs and stat of mountPath; block size 1 and nothing free when that
  // fails.
  static FsSpace of(const std::string& mountPath);
};

// The free blocks both flash file systems must keep throughout a commit.
constexpr int64_t kReserveBlocks = 16;

// Walks the set in the order commit() carries it out and tallies, for
// *boot and *flash (filled here from their mount paths), the blocks and
// inodes each change under "/flash" takes or gives back on the file system
// its path is on (where "/flash/boot" is a directory of "/flash", both
// tallies see every change; where it cannot be looked at, it sees the
// changes under its path): a removal gives back what the file (or the plain files of a
// directory) held; a move within a file system takes nothing, its
// temporary file being on the disk already, and gives back the file it
// replaces; a copy from another file system (a file staged in "/ram")
// takes the file's blocks and an inode, and gives back the file it
// replaces only once it is whole beside it; every directory the commit
// makes takes an inode. Each byte is charged once. The lowest values
// reached are kept beside the final ones.
void projectSpace(const ChangeSet& changes, FsSpace* boot, FsSpace* flash);

// Whether, at every point of the commit, both keep more than
// kReserveBlocks free blocks and no file system runs out of inodes.
bool fitsThroughout(const FsSpace& space);

#endif  // INSTALLER_STORE_SPACE_CHECK_H_
