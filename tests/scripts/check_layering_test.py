#!/usr/bin/env python3
"""scripts/check-layering on a copy of the source tree with one planted file.

Each case adds one source file with one include and expects the check to pass
or to fail naming that file. Run by ctest (check_layering); the argument is
the source tree.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 and os.path.isdir(sys.argv[1]) else
                         os.path.join(os.path.dirname(__file__), "..", ".."))

# (planted file, included header, expected to pass)
CASES = [
    # Outside the file systems: only the table may name them.
    ("workflow/pipeline/planted.cpp", "engine/ntfs/ntfs_volume.h", False),
    ("workflow/app/planted.cpp", "engine/fat/fat_tree.h", False),
    ("engine/partition/planted.cpp", "engine/exfat/exfat_volume.h", False),
    ("ui/planted.cpp", "engine/fat/fat_volume.h", False),
    ("cli/planted.cpp", "engine/ntfs/ntfs_scan.h", False),
    ("tests/workflow/pipeline/planted_test.cpp", "engine/exfat/exfat_scan.h", False),
    ("tests/engine/partition/planted_test.cpp", "engine/ntfs/ntfs_volume.h", False),
    # A file system's own folder, its tests, the table, fuzz and bench may.
    ("engine/ntfs/planted.cpp", "engine/ntfs/ntfs_volume.h", True),
    ("tests/engine/fat/planted_test.cpp", "engine/fat/fat_volume.h", True),
    ("engine/filesystems/planted.cpp", "engine/exfat/exfat_volume.h", True),
    ("fuzz/planted.cpp", "engine/ntfs/ntfs_volume.h", True),
    ("bench/planted.cpp", "engine/fat/fat_table.h", True),
    # exFAT is built on FAT; NTFS is not, so the library rule still holds.
    ("engine/exfat/planted.cpp", "engine/fat/fat_file_properties.h", True),
    ("engine/ntfs/planted.cpp", "engine/fat/fat_volume.h", False),
    # The library rule: a lower library never includes a higher one.
    ("engine/model/planted.cpp", "engine/partition/partition_table.h", False),
    ("engine/fat/planted.cpp", "engine/filesystems/file_systems.h", False),
    # The front ends reach the table through the libraries they use.
    ("ui/planted.cpp", "engine/filesystems/file_systems.h", True),
    ("workflow/app/planted.cpp", "engine/filesystems/file_systems.h", True),
]


def ignore(folder, names):
    if os.path.abspath(folder) == SOURCE:
        return [n for n in names if n == ".git" or n.startswith("build")]
    return []


class CheckLayering(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="check-layering-")
        cls.tree = os.path.join(cls.tmp, "src")
        shutil.copytree(SOURCE, cls.tree, ignore=ignore, symlinks=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def run_check(self):
        return subprocess.run([sys.executable, os.path.join(self.tree, "scripts", "check-layering"), self.tree],
                              capture_output=True, text=True)

    def test_the_tree_as_it_is_passes(self):
        done = self.run_check()
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def test_planted_includes(self):
        for planted, header, passes in CASES:
            with self.subTest(planted=planted, header=header):
                path = os.path.join(self.tree, planted)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(f'#include "{header}"\n')
                try:
                    done = self.run_check()
                finally:
                    os.remove(path)
                if passes:
                    self.assertEqual(done.returncode, 0, done.stdout)
                else:
                    self.assertEqual(done.returncode, 1, done.stdout)
                    faulty = [line for line in done.stdout.splitlines() if line.startswith(planted + ":")]
                    self.assertEqual(len(faulty), 1, done.stdout)
                    self.assertIn(header, faulty[0])

    def test_the_rule_reads_every_spelling_of_an_include(self):
        path = os.path.join(self.tree, "workflow/save/planted.cpp")
        for line in ('#  include "engine/ntfs/lznt1.h"', '\t#include "engine/fat/fat_volume.h"'):
            with self.subTest(line=line):
                with open(path, "w", encoding="utf-8") as f:
                    f.write("// a file\n" + line + "\n")
                try:
                    done = self.run_check()
                finally:
                    os.remove(path)
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertIn("workflow/save/planted.cpp:", done.stdout)


if __name__ == "__main__":
    unittest.main()
