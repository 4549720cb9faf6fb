#!/usr/bin/env python3
"""One planted line per hole of scripts/check-door: the tree as it is passes
the check, and the same tree with the line planted fails it, naming the line.

Usage: planted_lines.py SOURCE_ROOT HOLE"""
import os
import shutil
import subprocess
import sys
import tempfile

# Each hole: the file the line is planted in (appended, as a function of its
# own), the line, and what the finding names.
HOLES = {
    # An allowed text is allowed only in the function its entry names: the
    # same "dir.remove_tree(name)" written in another function of the file fails.
    "AllowedTextInAnotherFunction": (
        "src/cache/repo_copy.cpp",
        "void planted_removal(const util::DirFd& dir, const std::string& name) {\n"
        "  (void)dir.remove_tree(name);\n"
        "}\n",
        "recursive removal outside the rule",
    ),
    # The door's own files may make path calls, but remove recursively only
    # in the rule's own functions.
    "RemovalHelperInTheDoorsOwnFiles": (
        "src/cache/hub_layout.cpp",
        "std::expected<void, util::IoError> remove_leftover(const util::DirFd& hub, std::string_view name) {\n"
        "  return hub.remove_tree(name);\n"
        "}\n",
        "recursive removal outside the rule",
    ),
    # std::filesystem's removals follow a path: anywhere in src/ they stand
    # only where the allow list names them.
    "FilesystemRemovalOutsideTheHubAreas": (
        "src/core/worker_state.cpp",
        "void planted_cleanup(const std::filesystem::path& dir) {\n"
        "  std::error_code ec;\n"
        "  std::filesystem::remove_all(dir, ec);\n"
        "}\n",
        "std::filesystem removal outside the listed places",
    ),
    # A removal reached another way than a call written on one line: through a
    # member pointer, a call broken after its name, a namespace alias or a
    # using-directive, the C library's remove() or a shell.
    "RemovalByMemberPointer": (
        "src/cache/purge.cpp",
        "void planted_removal(util::DirFd& hub_dir, const std::string& name) {\n"
        "  (void)(hub_dir.*(&util::DirFd::remove_tree))(name);\n"
        "}\n",
        "recursive removal outside the rule",
    ),
    "RemovalCallBrokenAfterItsName": (
        "src/cache/purge.cpp",
        "void planted_removal(util::DirFd& hub_dir, const std::string& name) {\n"
        "  (void)hub_dir.remove_tree\n"
        "      (name);\n"
        "}\n",
        "recursive removal outside the rule",
    ),
    "RemovalThroughANamespaceAlias": (
        "src/cache/purge.cpp",
        "void planted_removal(const std::filesystem::path& p) {\n"
        "  namespace stdfs = std::filesystem;\n"
        "  (void)stdfs::remove_all(p);\n"
        "}\n",
        "std::filesystem removal outside the listed places",
    ),
    "RemovalThroughAUsingDirective": (
        "src/core/worker_state.cpp",
        "void planted_removal(const std::filesystem::path& p) {\n"
        "  using namespace std::filesystem;\n"
        "  (void)remove_all(p);\n"
        "}\n",
        "std::filesystem removal outside the listed places",
    ),
    "RemovalByTheCLibrary": (
        "src/cache/purge.cpp",
        "void planted_removal(const std::filesystem::path& p) {\n"
        "  (void)remove(p.c_str());\n"
        "}\n",
        "std::filesystem removal outside the listed places",
    ),
    # A file whose every path call is allowed ("*") still has each removal
    # named by its function.
    "RemovalInAWholeFileAllowEntry": (
        "src/cache/storage_status.cpp",
        "void planted_removal(const util::DirFd& hub, const std::string& name) {\n"
        "  (void)hub.remove_tree(name);\n"
        "}\n",
        "recursive removal outside the rule",
    ),
    # The shared helpers lie outside the hub areas but are called from them:
    # a recursive removal in one stands only where its function is listed.
    "RemovalInAUtilHelper": (
        "src/util/file_copy.cpp",
        "std::expected<void, IoError> planted_clear(const DirFd& dir, const std::string& name) {\n"
        "  return dir.remove_tree(name);\n"
        "}\n",
        "recursive removal outside the rule",
    ),
    "RemovalByAShell": (
        "src/app/daemon.cpp",
        "void planted_removal() {\n"
        "  (void)std::system(\"rm -rf /var/lib/tolvane/hf-cache\");\n"
        "}\n",
        "std::filesystem removal outside the listed places",
    ),
}


def check(root):
    done = subprocess.run([sys.executable, os.path.join(root, "scripts", "check-door"), "--root", root],
                          capture_output=True, text=True, timeout=240)
    return done.returncode, done.stdout + done.stderr


def main():
    source, hole = sys.argv[1], sys.argv[2]
    rel, line, kind = HOLES[hole]
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copytree(os.path.join(source, "src"), os.path.join(tmp, "src"))
        os.makedirs(os.path.join(tmp, "scripts"))
        for name in ("check-door", "door-allow.txt"):
            shutil.copy2(os.path.join(source, "scripts", name), os.path.join(tmp, "scripts", name))
        status, out = check(tmp)
        if status != 0:
            print(f"{hole}: the tree as it is fails the check:\n{out}")
            return 1
        target = os.path.join(tmp, rel)
        with open(target, encoding="utf-8") as f:
            planted_at = f.read().count("\n") + 2
        with open(target, "a", encoding="utf-8") as f:
            f.write("\n" + line)
        status, out = check(tmp)
        # A finding on any line of the planted function.
        wants = [f"{rel}:{n}: {kind}:" for n in range(planted_at, planted_at + line.count(chr(10)))]
        want = " or ".join(wants)
        if status != 1 or not any(w in out for w in wants):
            print(f"{hole}: the planted line passed (status {status}; wanted a finding {want!r}):\n{out}")
            return 1
    print(f"{hole}: 1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
