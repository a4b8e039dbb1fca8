#!/usr/bin/env python3
"""The floor of an update: the bytes of package NEW that package OLD does not hold.

usage: zip_floor.py OLD.zip NEW.zip

Prints the packed size of NEW's members whose content (size and CRC-32 of what they hold
unpacked, and how they are packed) is in no member of OLD, with their local headers, plus
the local headers alone of members whose content OLD holds under another name, plus the
central directory: what no launcher holding OLD's files can avoid fetching.
"""

import sys
import zipfile


def main():
    old, new = (zipfile.ZipFile(path) for path in sys.argv[1:3])
    held = {(info.file_size, info.CRC, info.compress_type) for info in old.infolist()}
    names = {info.filename: (info.file_size, info.CRC) for info in old.infolist()}
    floor = 0
    infos = new.infolist()
    for info in infos:
        header = 30 + len(info.filename.encode()) + len(info.extra)
        if (info.file_size, info.CRC, info.compress_type) not in held:
            floor += header + info.compress_size
        elif names.get(info.filename) != (info.file_size, info.CRC):
            floor += header
    with open(sys.argv[2], "rb") as package:
        package.seek(0, 2)
        size = package.tell()
    # The central directory and its end, from the last member's data on.
    last = max(infos, key=lambda info: info.header_offset)
    end_of_data = last.header_offset + 30 + len(last.filename.encode()) + len(last.extra) + \
        last.compress_size
    floor += max(0, size - end_of_data)
    print(floor)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print("usage: zip_floor.py OLD.zip NEW.zip", file=sys.stderr)
        sys.exit(2)
    main()
