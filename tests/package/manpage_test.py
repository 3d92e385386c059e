#!/usr/bin/env python3
"""The qbxshare(1) page against the help texts of the program it describes.

    manpage_test.py QBXSHARE MANPAGE GENERATOR
"""
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap
import unittest

QBXSHARE = MANPAGE = GENERATOR = None

OPTION_TOKEN = re.compile(r"(?<![\w-])--[a-z][-a-z]*")


def help_of(program, *command):
    result = subprocess.run([program, *command, "--help"], capture_output=True, text=True,
                            timeout=30, check=True)
    return result.stdout


def commands_in(top_help):
    block = top_help.split("Commands:\n", 1)[1].split("\n\n", 1)[0]
    names = [line.split()[0] for line in block.splitlines() if line.startswith("  ")]
    return list(dict.fromkeys(names))


def escaped(text):
    return text.replace("-", "\\-")


def sections_of(page, level=".SS"):
    """The page's .SS subsections (or .SH sections) by their first word."""
    sections, name = {}, None
    for line in page.splitlines():
        if line.startswith(level + " "):
            name = line.split()[1]
            sections[name] = []
        elif line.startswith(".SH ") or line.startswith(".SS "):
            name = None
        elif name:
            sections[name].append(line)
    return sections


def option_entries(lines):
    """Option names that head a .TP entry, each form of one ("-q, --quiet")."""
    names = set()
    for previous, line in zip(lines, lines[1:]):
        if previous == ".TP":
            for name in re.findall(r"\\fB((?:\\-)+[A-Za-z][-a-z\\]*)\\fR", line):
                names.add(name.replace("\\-", "-"))
    return names


def generate(program, output):
    return subprocess.run([sys.executable, GENERATOR, program, "9.9", output],
                          capture_output=True, text=True, timeout=60, check=False)


class ManPage(unittest.TestCase):
    def test_every_command_and_option_in_the_help_is_documented(self):
        with open(MANPAGE, encoding="utf-8") as f:
            page = f.read()
        sections = sections_of(page)
        top = help_of(QBXSHARE)
        commands = commands_in(top)
        self.assertTrue(commands)
        self.assertEqual(sorted(sections), sorted(commands))
        for command in commands:
            with self.subTest(command=command):
                documented = option_entries(sections[command])
                shown = set(OPTION_TOKEN.findall(help_of(QBXSHARE, command)))
                self.assertTrue(shown)
                self.assertEqual(shown - documented, set())
                # Each command's synopsis is its help's usage line.
                usage = help_of(QBXSHARE, command).splitlines()[0].removeprefix("Usage: ")
                flat = page.replace("\\fB", "").replace("\\fR", "").replace("\\-", "-")
                self.assertIn(usage, flat)
        outside_table = top.split("Commands:\n", 1)[1].split("\n\n", 1)[1].splitlines()
        # What the sentences name runs alone ("qbxshare --version"); what the
        # option list names is in OPTIONS.
        own = set(OPTION_TOKEN.findall("\n".join(l for l in outside_table if not l.startswith(" "))))
        self.assertIn("--version", own)
        for option in own:
            with self.subTest(option=option):
                self.assertIn("\\fBqbxshare\\fR \\fB" + escaped(option) + "\\fR", page)
        listed = set(re.findall(r"(?<![\w-])--?[A-Za-z][-a-z]*",
                                "\n".join(l.split("  ")[1] for l in outside_table
                                          if re.match(r"^  -", l))))
        self.assertIn("-q", listed)
        self.assertEqual(listed - option_entries(sections_of(page, ".SH").get("OPTIONS", [])),
                         set())
        # The help's own words on the exit status are the page's.
        status = next(p for p in top.split("\n\n") if p.startswith("The exit status"))
        self.assertIn(" ".join(status.split()), " ".join(
            "\n".join(sections_of(page, ".SH")["EXIT"]).replace("\\-", "-").split()))

    @unittest.skipUnless(shutil.which("groff"), "groff is not installed")
    def test_page_renders_without_warnings(self):
        result = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8", MANPAGE],
                                capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual((result.returncode, result.stderr), (0, ""))


class Generator(unittest.TestCase):
    """The generator with a stand-in program, as another command or option
    appears in the help."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def program(self, texts, failing=()):
        path = os.path.join(self.dir, "prog")
        with open(path, "w", encoding="utf-8") as f:
            f.write("#!" + sys.executable + "\nimport sys\n"
                    f"texts = {texts!r}\nfailing = {list(failing)!r}\n"
                    "key = ' '.join(sys.argv[1:-1])\n"
                    "if key in failing: sys.exit(3)\n"
                    "sys.stdout.write(texts[key])\n")
        os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)
        return path

    TEXTS = {
        "": textwrap.dedent("""\
            Usage: qbxshare COMMAND [OPTIONS] ...

            Commands:
              serve FILE...       share files
              find [--name P] HOST  look for servers

            'qbxshare COMMAND --help' describes a command.
            'qbxshare --licence' prints the licence.
            """),
        "serve": "Usage: qbxshare serve FILE...\n\nShares files.\n",
        "find": textwrap.dedent("""\
            Usage: qbxshare find [--name PATTERN] [--all] HOST

            Looks for servers.

            .hidden paragraphs must stay text

              --name PATTERN   only servers whose name matches PATTERN,
                               'like this'
              --all            every server
              -q               no progress
            """),
    }

    def test_a_new_command_and_its_options_reach_the_page(self):
        output = os.path.join(self.dir, "page.1")
        result = generate(self.program(self.TEXTS), output)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(output, encoding="utf-8") as f:
            page = f.read()
        sections = sections_of(page)
        self.assertEqual(sorted(sections), ["find", "serve"])
        self.assertEqual(option_entries(sections["find"]), {"--name", "--all", "-q"})
        find = "\n".join(sections["find"])
        self.assertIn("\\fB\\-q\\fR", find)
        self.assertIn("\\fB\\-\\-name\\fR \\fIPATTERN\\fR\n"
                      "only servers whose name matches PATTERN, 'like this'", find)
        # No help line may turn into a roff request.
        self.assertIn("\n\\&.hidden paragraphs", find)
        self.assertIn('"QBX Share 9.9"', page)
        self.assertIn("\\fBqbxshare\\fR \\fB\\-\\-licence\\fR", page)

    def test_a_help_that_fails_fails_the_build_and_writes_nothing(self):
        cases = [("top-level help", [""]), ("a command's help", ["find"])]
        for label, failing in cases:
            with self.subTest(label):
                output = os.path.join(self.dir, "page.1")
                result = generate(self.program(self.TEXTS, failing), output)
                self.assertNotEqual(result.returncode, 0)
                self.assertFalse(os.path.exists(output))


if __name__ == "__main__":
    QBXSHARE, MANPAGE, GENERATOR = sys.argv[1:4]
    unittest.main(argv=sys.argv[:1] + sys.argv[4:], verbosity=2)
