#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The desktop entries as installed, read back by the desktop's own tools in
a test root of their own (XDG_DATA_DIRS, XDG_DATA_HOME, ...) that holds a
file manager's entry: installing Orvandi leaves the default program for a
folder (`gio mime inode/directory`, `xdg-mime query default`) as it was;
the menu entry is valid and names every output format in both languages;
a KDE service menu offers the window on a folder.

    desktop_entry_test.py BUILD_DIR ORVANDI_MERGE CMAKE
"""
import configparser
import os
import shutil
import subprocess
import sys
import tempfile

ID = "org.orvandi.Orvandi"


def sections(path):
    parser = configparser.RawConfigParser(delimiters=("=",), interpolation=None)
    parser.optionxform = str  # keys keep their case
    parser.read(path, encoding="utf-8")
    return parser


def main():
    build, merge, cmake = sys.argv[1:4]
    faults = []
    with tempfile.TemporaryDirectory(prefix="orvandi-desktop-") as root:
        data = os.path.join(root, "usr", "share")
        home = os.path.join(root, "home")
        applications = os.path.join(data, "applications")
        os.makedirs(applications)
        os.makedirs(os.path.join(home, ".config"))
        env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_") and not k.startswith("DBUS")}
        env.update(HOME=home, XDG_DATA_DIRS=data, XDG_DATA_HOME=os.path.join(home, ".local", "share"),
                   XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_CONFIG_DIRS=os.path.join(root, "etc", "xdg"))
        # A file manager whose name sorts after Orvandi's, as LXDE's does.
        with open(os.path.join(applications, "pcmanfm.desktop"), "w", encoding="utf-8") as f:
            f.write("[Desktop Entry]\nType=Application\nName=Files\nExec=true %U\nMimeType=inode/directory;\n")

        def defaults():
            subprocess.run(["update-desktop-database", applications], env=env, check=True)
            gio = subprocess.run(["gio", "mime", "inode/directory"], env=env, capture_output=True, text=True)
            answers = {"gio": gio.stdout.strip()}
            if shutil.which("xdg-mime"):
                xdg = subprocess.run(["xdg-mime", "query", "default", "inode/directory"], env=env,
                                     capture_output=True, text=True)
                answers["xdg-mime"] = xdg.stdout.strip()
            return answers

        before = defaults()
        if "pcmanfm.desktop" not in before["gio"]:
            faults.append(f"the test root's file manager is not the default to begin with: {before}")
        installed = subprocess.run([cmake, "--install", build, "--prefix", os.path.join(root, "usr")],
                                   capture_output=True, text=True)
        if installed.returncode != 0:
            print(installed.stdout, installed.stderr)
            return 1
        after = defaults()
        if after != before:
            faults.append(f"installing changed the folder's default program: {before} -> {after}")

        entry = os.path.join(applications, ID + ".desktop")
        valid = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        if valid.returncode != 0 or "error" in valid.stdout:
            faults.append(f"desktop-file-validate: {valid.stdout}{valid.stderr}")
        menu = sections(entry)["Desktop Entry"]
        if "inode/directory" in menu.get("MimeType", ""):
            faults.append("the menu entry claims folders")
        labels = [line.split("\t")[1] for line in subprocess.run([merge, "--list-formats"], capture_output=True,
                                                                  text=True, check=True).stdout.splitlines()]
        for key in ("Comment", "Comment[zh_CN]"):
            faults += [f"{key} does not name {label}: {menu.get(key)}" for label in labels if label not in menu.get(key, "")]

        for folder in ("kio/servicemenus", "kservices5/ServiceMenus"):
            path = os.path.join(data, folder, ID + ".desktop")
            if not os.path.isfile(path):
                faults.append(f"no service menu in {folder}")
                continue
            service = sections(path)
            head = service["Desktop Entry"]
            actions = [a for a in head.get("Actions", "").split(";") if a]
            if head.get("Type") != "Service" or "inode/directory" not in head.get("MimeType", "") or not actions:
                faults.append(f"{folder}: not a service menu on folders: {dict(head)}")
            for action in actions:
                act = service[f"Desktop Action {action}"]
                if act.get("Exec") != "orvandi %f" or "Orvandi" not in act.get("Name[zh_CN]", ""):
                    faults.append(f"{folder}: the action {action} does not open the window on the folder: {dict(act)}")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
