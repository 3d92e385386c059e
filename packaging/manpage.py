#!/usr/bin/env python3
"""Writes the qbxshare(1) man page from the program's own help texts.

    manpage.py PROGRAM VERSION OUTPUT

The commands are read from the "Commands:" block of `PROGRAM --help`, and each
command's text from `PROGRAM COMMAND --help`, so a command or option added to
the help shows in the page at the next build without a change here. The rest
of the program's own help gives the OPTIONS section (the options it lists),
the EXIT STATUS section (its paragraph that begins "The exit status") and the
DESCRIPTION (its other paragraphs).
"""
import re
import subprocess
import sys

# "  --port N   the port..." or "  --stall-timeout MS how long...": the option
# (or a short and a long form of it, "-q, --quiet"), its value's name in
# capitals if it takes one (ADDRESS[/BITS],... for a list), then the
# description.
OPTION = re.compile(r"^  (-{1,2}[A-Za-z0-9][-A-Za-z0-9]*(?:, --[A-Za-z0-9][-A-Za-z0-9]*)?)"
                    r"(?:[ =]([A-Z][A-Z0-9_.\[\]/,]*))?(?:\s+(.*))?$")
EXIT_STATUS = "The exit status"


def run_help(program, *command):
    result = subprocess.run([program, *command, "--help"], capture_output=True, text=True,
                            timeout=30, check=False)
    if result.returncode != 0:
        sys.exit(f"manpage.py: '{program} {' '.join(command)} --help' ended with "
                 f"status {result.returncode}: {result.stderr.strip()}")
    return result.stdout


def commands_of(top_help):
    names, inside = [], False
    for line in top_help.splitlines():
        if line.strip() == "Commands:":
            inside = True
        elif inside and not line.strip():
            break
        elif inside and line.startswith("  ") and not line.startswith("   "):
            # "  get [OPTIONS] HOST NAME         download a shared file"
            # A command shown in several forms has one section.
            parts = re.split(r"\s{2,}", line.strip(), maxsplit=1)
            if line.split()[0] not in [name for name, _ in names]:
                names.append((line.split()[0], parts[1] if len(parts) > 1 else ""))
    if not names:
        sys.exit("manpage.py: no 'Commands:' block in the program's --help")
    return names


def roff(text):
    """One line of plain text as roff: backslashes and hyphens escaped, and no
    line that starts like a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    if text[:1] in (".", "'"):
        text = "\\&" + text
    return text


def parse(help_text):
    """Splits a help text into its usage lines, its paragraphs and its options
    (name, value, description), in their order."""
    usage, blocks = [], []
    lines = help_text.rstrip("\n").splitlines()
    while lines and (lines[0].startswith("Usage: ") or (usage and lines[0].startswith(" "))):
        line = lines.pop(0).removeprefix("Usage: ").strip()
        # A usage too long for one line goes on on the next.
        if usage and not line.startswith(usage[0].split(" ")[0] + " "):
            usage[-1] += " " + line
        else:
            usage.append(line)
    paragraph = []
    option = None
    for line in lines:
        match = OPTION.match(line)
        if match:
            if paragraph:
                blocks.append(("text", " ".join(paragraph)))
                paragraph = []
            option = [match.group(1), match.group(2) or "", match.group(3) or ""]
            blocks.append(("option", option))
        elif option is not None and line.startswith("   ") and line.strip():
            option[2] = (option[2] + " " + line.strip()).strip()
        elif not line.strip():
            option = None
            if paragraph:
                blocks.append(("text", " ".join(paragraph)))
                paragraph = []
        else:
            option = None
            paragraph.append(line.strip())
    if paragraph:
        blocks.append(("text", " ".join(paragraph)))
    return usage, blocks


def synopsis(line):
    # "qbxshare get [--port N] HOST NAME": the program and command in bold.
    words = line.split(" ")
    head = [w for w in words[:2] if re.fullmatch(r"[a-z][-a-z]*", w)]
    rest = words[len(head):]
    return "\\fB" + roff(" ".join(head)) + "\\fR" + (" " + roff(" ".join(rest)) if rest else "")


def render_blocks(out, blocks, skip_commands=False):
    for kind, value in blocks:
        if kind == "text":
            if skip_commands and value == "Commands:":
                continue
            out.append(".PP")
            out.append(roff(value))
        else:
            name, arg, description = value
            out.append(".TP")
            heading = ", ".join("\\fB" + roff(form) + "\\fR" for form in name.split(", "))
            out.append(heading + (" \\fI" + roff(arg) + "\\fR" if arg else ""))
            out.append(roff(description))


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: manpage.py PROGRAM VERSION OUTPUT")
    program, version, output = sys.argv[1:]
    top = run_help(program)
    commands = commands_of(top)

    out = [
        '.TH QBXSHARE 1 "" "QBX Share ' + roff(version) + '" "User Commands"',
        ".SH NAME",
        "qbxshare \\- share files on a local network and download them, from a terminal",
        ".SH SYNOPSIS",
    ]
    sections = []
    for command, summary in commands:
        usage, blocks = parse(run_help(program, command))
        sections.append((command, summary, usage, blocks))
        for line in usage:
            out += [".br", synopsis(line)]
    # The program's own help without the command table, which the sections
    # below describe in full.
    rest, inside = [], False
    for line in top.splitlines():
        if line.strip() == "Commands:":
            inside = True
        elif inside and not line.strip():
            inside = False
        elif not inside:
            rest.append(line)
    _, top_blocks = parse("\n".join(rest))
    top_blocks = [b for b in top_blocks if not (b[0] == "text" and b[1].startswith("Usage: "))]
    options = [b for b in top_blocks if b[0] == "option"]
    status = [b for b in top_blocks if b[0] == "text" and b[1].startswith(EXIT_STATUS)]
    # A paragraph that only heads the options ("Options of every command:")
    # gives way to the section's own heading.
    text = [b for b in top_blocks if b[0] == "text" and b not in status
            and not (options and b[1].endswith(":"))]
    # The invocations of the program alone are those its sentences name
    # ("'qbxshare --version' prints the version."), with --help always.
    own = ["--help"]
    for _, paragraph in text:
        own += [o for o in re.findall(r"(?<![\w-])--[a-z][-a-z]*", paragraph) if o not in own]
    for option in own:
        out += [".br", "\\fBqbxshare\\fR \\fB" + roff(option) + "\\fR"]

    out += [".SH DESCRIPTION",
            "\\fBqbxshare\\fR is the command line of QBX Share: it serves files and folders "
            "to several clients at once, lists what a server shares, downloads shared files "
            "(several at once, whole folders, resuming what was cut short), finds servers on "
            "the local network and pairs with a server for encrypted connections, speaking the "
            "same protocol as the windows \\fBQBXShareServer\\fR and \\fBQBXShareClient\\fR."]
    render_blocks(out, text)
    if options:
        out.append(".SH OPTIONS")
        render_blocks(out, options)

    out.append(".SH COMMANDS")
    for command, summary, usage, blocks in sections:
        out.append(".SS " + roff(command) + (" \\- " + roff(summary) if summary else ""))
        for line in usage:
            out += [".PP", synopsis(line)]
        render_blocks(out, blocks)

    if status:
        out.append(".SH EXIT STATUS")
        render_blocks(out, status)
    out += [
        ".SH FILES",
        ".TP", "\\fI~/.local/share/qbxshare/qbxshare.identity.pem\\fR",
        "this program's key and certificate for the port of paired peers, made on first use",
        ".TP", "\\fI~/.local/share/qbxshare/qbxshare.pins\\fR",
        "the peers it has paired with; \\fB$XDG_DATA_HOME\\fR takes the place of "
        "\\fI~/.local/share\\fR when it is set",
        ".SH FIREWALL",
        "A server takes connections on its port, 6000 unless \\fB\\-\\-port\\fR says "
        "otherwise, and paired clients on the next one, 6001, over TCP; servers are found "
        "through mDNS, UDP port 5353. The package installs a firewalld service and a ufw "
        "application profile, both named \\fBqbxshare\\fR, that open these three:",
        ".PP", ".nf",
        ".RS", "firewall\\-cmd \\-\\-permanent \\-\\-add\\-service=qbxshare", "firewall\\-cmd \\-\\-reload",
        "ufw allow qbxshare", ".RE", ".fi",
        ".PP",
        "The browsers' port of \\fBserve \\-\\-web\\fR, 6002 unless chosen, has a service "
        "\\fBqbxshare\\-web\\fR and a profile \\fB\\(dqQBX Share web\\(dq\\fR of its own, to "
        "be enabled only while it is used. For other ports, open them by number instead.",
        ".SH SEE ALSO",
        "\\fBQBXShareServer\\fR(1) and \\fBQBXShareClient\\fR(1), the two window programs.",
    ]
    with open(output, "w", encoding="utf-8") as page:
        page.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
