# Helpers of the cross builds, sourced by scripts/test_bigendian.sh and
# scripts/build_ppc.sh once they are at the top of the repository and have
# set
#   toolchain  the target's CMake toolchain file
#   cores      how many compile and test jobs run at once
# A helper that fails says why on standard error and ends the script.

# A build tree keeps the flags of its first configuration; one made with
# another version of the toolchain file is started afresh.
fresh_tree() {
  local dir=$1 sum
  sum=$(sha256sum "$toolchain" | cut -d' ' -f1)
  if [ "$(cat "$dir/.toolchain" 2>/dev/null)" != "$sum" ]; then
    rm -rf "$dir"
    mkdir -p "$dir"
    echo "$sum" >"$dir/.toolchain"
  fi
}

# Builds DIR (further arguments go to cmake --build) with its output in
# DIR/build.log, shown only on failure. Warnings are shown either way, but
# for the one that the static glibc draws from libcrypto's network and
# loader code, which the installer never reaches.
quiet_build() {
  local dir=$1
  shift
  cmake --build "$dir" -j"$cores" "$@" >"$dir/build.log" 2>&1 ||
    { grep -v 'statically linked applications' "$dir/build.log" | tail -n 60 >&2; exit 1; }
  grep -E 'warning:' "$dir/build.log" | grep -v 'statically linked applications' || true
}

# Makes the kernel hand the target's programs to qemu-NAME: the tests start
# them themselves (the installer, qpk), also inside the end-to-end tests'
# chroot. The entry qemu-user-static ships has the F flag (the emulator is
# opened once, at registration, and found from any root) and is registered
# by hand: nothing here runs systemd-binfmt. LABEL names the target in the
# message when binfmt_misc is out of reach.
register_qemu() {
  local name=$1 label=$2 binfmt=/proc/sys/fs/binfmt_misc
  if [ ! -e "$binfmt/register" ]; then
    mount -t binfmt_misc binfmt_misc "$binfmt" ||
      { echo "binfmt_misc cannot be mounted here: the tests cannot start $label programs" >&2; exit 1; }
  fi
  if [ ! -e "$binfmt/qemu-$name" ]; then
    cat "/usr/lib/binfmt.d/qemu-$name.conf" >"$binfmt/register"
  fi
}
