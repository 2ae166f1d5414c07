#!/usr/bin/env python3
# SPDX-License-Identifier: AGPL-3.0-or-later
"""Writes ZIP archives that readers take for different content, or that a
careful reader refuses, each built record by record from the format's own
layout, beside the sound archives the same builder makes: python3
unsound_zips.py FOLDER writes one NAME.zip per case there."""

import os
import struct
import sys
import zlib


def local_record(name, stored, method, crc, size):
    return struct.pack('<IHHHHHIIIHH', 0x04034B50, 20, 0, method, 0, 0x21, crc, len(stored), size,
                       len(name), 0) + name + stored


def central_header(name, stored, method, crc, size, offset, disk=0):
    return struct.pack('<IHHHHHHIIIHHHHHII', 0x02014B50, (3 << 8) | 20, 20, 0, method, 0, 0x21, crc,
                       len(stored), size, len(name), 0, 0, disk, 0, 0o100644 << 16, offset) + name


def end_record(count, directory_size, directory_offset, comment=b'', disk=0, directory_disk=0,
               count_on_disk=None):
    on_disk = count if count_on_disk is None else count_on_disk
    return struct.pack('<IHHHHIIH', 0x06054B50, disk, directory_disk, on_disk, count, directory_size,
                       directory_offset, len(comment)) + comment


class Entry:
    def __init__(self, name, content, method=8, size=None, crc=None, stored=None):
        self.name = name.encode()
        if stored is None:
            if method == 8:
                squeezer = zlib.compressobj(9, zlib.DEFLATED, -15)
                stored = squeezer.compress(content) + squeezer.flush()
            else:
                stored = content
        self.stored = stored
        self.method = method
        self.size = len(content) if size is None else size
        self.crc = zlib.crc32(content) if crc is None else crc

    def local(self):
        return local_record(self.name, self.stored, self.method, self.crc, self.size)

    def central(self, offset, disk=0):
        return central_header(self.name, self.stored, self.method, self.crc, self.size, offset, disk)


def archive(entries, comment=b'', **end_fields):
    body = b''
    directory = b''
    for entry in entries:
        directory += entry.central(len(body))
        body += entry.local()
    return body + directory + end_record(len(entries), len(directory), len(body), comment, **end_fields)


def two_entries():
    return [Entry('a.txt', b'alpha ' * 50), Entry('b.txt', b'beta ' * 50)]


def overlapping():
    # b.txt's local record lies inside a.txt's stored data: one set of bytes, two files.
    inner = Entry('b.txt', b'inner', method=0)
    outer = Entry('a.txt', inner.local(), method=0)
    body = outer.local()
    directory = outer.central(0) + inner.central(30 + len(outer.name))
    return body + directory + end_record(2, len(directory), len(body))


def reversed_layout():
    # Sound, with the directory listing the entries in the reverse of their data's order.
    first, second = two_entries()
    body = second.local() + first.local()
    directory = first.central(len(second.local())) + second.central(0)
    return body + directory + end_record(2, len(directory), len(body))


def overlapping_reversed():
    # As overlapping, with the directory listing the inner entry first.
    inner = Entry('b.txt', b'inner', method=0)
    outer = Entry('a.txt', inner.local(), method=0)
    body = outer.local()
    directory = inner.central(30 + len(outer.name)) + outer.central(0)
    return body + directory + end_record(2, len(directory), len(body))


def overlapping_out_of_order():
    # As overlapping, both entries listed after a third whose data comes last:
    # each lies before the one listed before it.
    inner = Entry('b.txt', b'inner', method=0)
    outer = Entry('a.txt', inner.local(), method=0)
    last = Entry('c.txt', b'the last data')
    body = outer.local() + last.local()
    directory = last.central(len(outer.local())) + outer.central(0) + inner.central(30 + len(outer.name))
    return body + directory + end_record(3, len(directory), len(body))


def longer_stream():
    # The deflate stream holds 1,000 bytes; the entry says 10, with the checksum of those 10.
    content = b'x' * 1000
    return archive([Entry('a.txt', content, size=10, crc=zlib.crc32(content[:10]))])


def compressed_longer():
    # Bytes after the end of the deflate stream, counted in the compressed size.
    entry = Entry('a.txt', b'alpha ' * 50)
    entry.stored += b'\0' * 16
    return archive([entry])


def stored_longer():
    # A stored entry whose data is longer than its size.
    return archive([Entry('a.txt', b'0123456789', method=0, size=5, crc=zlib.crc32(b'01234'))])


def with_disk_fields(**fields):
    return lambda: archive(two_entries(), **fields)


def central_on_second_disk():
    entries = two_entries()
    body = entries[0].local()
    directory = entries[0].central(0, disk=1)
    return body + directory + end_record(1, len(directory), len(body))


def two_end_records():
    # Two directories, each with its own end record; the second hides in the first one's comment.
    first = Entry('a.txt', b'the first directory')
    second = Entry('b.txt', b'the second directory')
    body = first.local()
    second_offset = len(body)
    body += second.local()
    first_directory = first.central(0)
    second_directory = second.central(second_offset)
    first_at = len(body)
    second_at = first_at + len(first_directory)
    hidden = end_record(1, len(second_directory), second_at)
    return (body + first_directory + second_directory +
            end_record(1, len(first_directory), first_at, comment=hidden))


def end_record_in_comment():
    # The comment repeats the end record: two records, one directory.
    entries = two_entries()
    plain = archive(entries)
    record = plain[plain.rindex(b'PK\x05\x06'):]
    return plain[:-len(record)] + record[:-2] + struct.pack('<H', len(record)) + record


def count_below_directory():
    # The end record counts one entry; the directory holds two.
    entries = two_entries()
    body = b''
    directory = b''
    for entry in entries:
        directory += entry.central(len(body))
        body += entry.local()
    return body + directory + end_record(1, len(directory), len(body))


def non_zero_tail():
    return archive(two_entries()) + b'trailing bytes'


CASES = {
    'sound': lambda: archive(two_entries()),
    'zero_padded': lambda: archive(two_entries()) + b'\0' * 10240,
    'reversed_layout': reversed_layout,
    'overlapping': overlapping,
    'overlapping_reversed': overlapping_reversed,
    'overlapping_out_of_order': overlapping_out_of_order,
    'longer_stream': longer_stream,
    'compressed_longer': compressed_longer,
    'stored_longer': stored_longer,
    'this_disk': with_disk_fields(disk=1, directory_disk=1),
    'directory_disk': with_disk_fields(directory_disk=1),
    'count_on_disk': with_disk_fields(count_on_disk=1),
    'central_disk': central_on_second_disk,
    'two_end_records': two_end_records,
    'end_record_in_comment': end_record_in_comment,
    'count_below_directory': count_below_directory,
    'non_zero_tail': non_zero_tail,
}

if __name__ == '__main__':
    folder = sys.argv[1]
    for name, make in CASES.items():
        with open(os.path.join(folder, name + '.zip'), 'wb') as out:
            out.write(make())
