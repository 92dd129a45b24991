#!/usr/bin/env python3
"""The installed documentation of cardrecovery-cli against the program.

The manual page and the bash completion name the same commands and options
as `cardrecovery-cli --help`: an option added to the program and forgotten in
either, or one left there after it went, fails. The completion is also run in
bash (with bash-completion) on a few command lines, and the menu entry and
the AppStream data go through their validators when those are installed.
Run by ctest (package_docs); arguments: the source tree, the cardrecovery-cli
to compare with, and the build tree (where the AppStream data is made).
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

SOURCE, CLI, BUILD = sys.argv[1:4]
del sys.argv[1:4]
PACKAGING = os.path.join(SOURCE, "packaging")
APP_ID = "com.velmora.cardrecovery"
OPTION = re.compile(r"--[a-z][a-z-]*[a-z]")


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def help_text():
    return subprocess.run([CLI, "--help"], check=True, capture_output=True, text=True).stdout


def help_commands(text):
    block = text.split("Commands:\n", 1)[1].split("\nOptions:", 1)[0]
    return {m.group(1) for m in re.finditer(r"^  ([a-z]+) ", block, re.M)}


class ManualAndCompletionFollowTheProgram(unittest.TestCase):
    def setUp(self):
        self.help = help_text()
        self.options = set(OPTION.findall(self.help))
        self.commands = help_commands(self.help)
        self.assertIn("--version", self.options)
        self.assertIn("recover", self.commands)

    def check(self, name, text):
        found = set(OPTION.findall(text))
        self.assertEqual(sorted(self.options - found), [], f"{name} lacks these options of --help")
        self.assertEqual(sorted(found - self.options), [], f"{name} names options --help does not know")
        for command in self.commands:
            self.assertRegex(text, r"\b" + command + r"\b", f"{name} lacks the command {command}")

    def test_manual_page(self):
        # troff writes "--mode" as "\-\-mode".
        self.check("cardrecovery-cli.1", read(os.path.join(PACKAGING, "man", "cardrecovery-cli.1.in")).replace("\\-", "-"))

    def test_completion(self):
        self.check("the bash completion", read(os.path.join(PACKAGING, "completion", "cardrecovery-cli")))


@unittest.skipUnless(os.path.exists("/usr/share/bash-completion/bash_completion"), "bash-completion is not installed")
class CompletionInBash(unittest.TestCase):
    CASES = [
        # (words on the line, the last one being completed; expected replies)
        (["cardrecovery-cli", "re"], ["recover"]),
        (["cardrecovery-cli", "--v"], ["--version"]),
        (["cardrecovery-cli", "recover", "card.img", "--mo"], ["--mode"]),
        (["cardrecovery-cli", "scan", "card.img", "--mode", ""], ["card", "complete", "deleted", "lost"]),
        (["cardrecovery-cli", "ls", "card.img", "--date", "m"], ["modified"]),
        (["cardrecovery-cli", "devices", "--"], ["--json"]),
        (["cardrecovery-cli", "recover", "card.img", "--rep"], ["--report"]),
        # scan takes no filters and no destination
        (["cardrecovery-cli", "scan", "card.img", "--ou"], []),
        (["cardrecovery-cli", "scan", "card.img", "--na"], []),
    ]

    def test_lines(self):
        script = ["source /usr/share/bash-completion/bash_completion",
                  "source " + os.path.join(PACKAGING, "completion", "cardrecovery-cli"),
                  "cardrecovery-cli() { :; }"]  # `devices` is never run for real
        for words, _ in self.CASES:
            quoted = " ".join("'" + w + "'" for w in words)
            script += [f"COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; COMP_LINE=\"${{COMP_WORDS[*]}}\";"
                       " COMP_POINT=${#COMP_LINE}; COMPREPLY=(); _cardrecovery_cli;"
                       " printf '%s\\n' \"$(printf '%s ' \"${COMPREPLY[@]}\")\""]
        out = subprocess.run(["bash", "-c", "\n".join(script)], check=True, capture_output=True, text=True,
                             cwd="/").stdout.split("\n")
        for (words, expected), line in zip(self.CASES, out):
            self.assertEqual(sorted(line.split()), sorted(expected), " ".join(words))


class DesktopFiles(unittest.TestCase):
    @unittest.skipUnless(shutil.which("desktop-file-validate"), "desktop-file-utils is not installed")
    def test_desktop_entry(self):
        r = subprocess.run(["desktop-file-validate", os.path.join(PACKAGING, APP_ID + ".desktop")],
                           capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    @unittest.skipUnless(shutil.which("appstreamcli"), "appstream is not installed")
    def test_appstream_data(self):
        path = os.path.join(BUILD, "packaging", APP_ID + ".metainfo.xml")
        r = subprocess.run(["appstreamcli", "validate", "--no-net", "--pedantic", path], capture_output=True, text=True)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertNotRegex(r.stdout, r"(?m)^[EWIP]:", r.stdout)


if __name__ == "__main__":
    unittest.main()
