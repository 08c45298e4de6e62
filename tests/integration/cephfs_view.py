#!/usr/bin/python3
"""What is stored in CephFS, seen through a libcephfs mount of its own
(independent of the module's client and of any kernel cache).

  cephfs_view.py CONF USER lstat PATH...   one line per path:
                                           PATH MODE(octal) MTIME ATIME (seconds)
  cephfs_view.py CONF USER cat PATH        the file's bytes on standard output
  cephfs_view.py CONF USER chmod MODE PATH
  cephfs_view.py CONF USER sums DIR        one line per file below DIR, sorted:
                                           MD5 ./RELATIVE-PATH (as md5sum prints)
"""
import hashlib
import stat
import sys

import cephfs


def read_all(fs, path):
    fd = fs.open(path, "r")
    data = b""
    while chunk := fs.read(fd, len(data), 1 << 20):
        data += chunk
    fs.close(fd)
    return data


def sums(fs, top, rel="."):
    lines = []
    with fs.opendir(top + "/" + rel) as d:
        names = [e.d_name.decode() for e in iter(lambda: fs.readdir(d), None)]
    for name in names:
        if name in (".", ".."):
            continue
        path = rel + "/" + name
        st = fs.lstat(top + "/" + path)
        if stat.S_ISDIR(st.st_mode):
            lines += sums(fs, top, path)
        elif stat.S_ISREG(st.st_mode):
            lines.append(hashlib.md5(read_all(fs, top + "/" + path)).hexdigest() + "  " + path)
    return lines


def main():
    conf, user, command, args = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    fs = cephfs.LibCephFS(conffile=conf, auth_id=user)
    fs.mount()
    try:
        if command == "lstat":
            for path in args:
                st = fs.lstat(path)
                print(path, oct(st.st_mode), int(st.st_mtime.timestamp()),
                      int(st.st_atime.timestamp()))
        elif command == "cat":
            sys.stdout.buffer.write(read_all(fs, args[0]))
        elif command == "sums":
            print("\n".join(sorted(sums(fs, args[0]), key=lambda line: line[34:])))
        elif command == "chmod":
            fs.chmod(args[1], int(args[0], 8))
        elif command == "symlink":
            fs.symlink(args[0], args[1])
        else:
            sys.exit(f"unknown command {command}")
    finally:
        fs.unmount()
        fs.shutdown()


main()
