# SPDX-License-Identifier: MIT
"""The benchmark's measuring and its table (bench/run.sh calls it).

  bench.py rounds OUT.json RUNS CLEAN COMMANDS.tsv   interleaved timed rounds
  bench.py peaks OUT.json CLEAN COMMANDS.tsv         each command once, for its peak memory
  bench.py report TIMES.json PEAKS.json SIZES.txt TABLE.md   the table, as text and as Markdown

A COMMANDS.tsv line is a name, a tab and a shell command. Every run is preceded by
CLEAN and measured from its own wait4(): wall seconds, user + system CPU
seconds of the command and everything it waited for, and the largest resident
set among them (ru_maxrss, as /usr/bin/time -f %M reports it).
"""
import json
import os
import re
import statistics
import subprocess
import sys
import time


def read_commands(path):
    commands = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                name, command = line.split("\t", 1)
                commands.append((name, command))
    return commands


def measure(command, capture=False):
    """Runs one shell command; returns wall and CPU seconds, peak KiB and its standard output."""
    # The decoders' budget as the engine sets it when the batch starts.
    budget_mib = os.environ.get("BUDGET_MIB")
    budget = int(budget_mib) * 1024 if budget_mib else max(512 * 1024, mem_available_kib() // 4)
    start = time.perf_counter()
    proc = subprocess.Popen(command, shell=True, stdout=subprocess.PIPE if capture else subprocess.DEVNULL)
    out = proc.stdout.read().decode("utf-8", "replace") if capture else ""
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.stdout:
        proc.stdout.close()
    if proc.returncode != 0:
        sys.exit(f"bench: exit status {proc.returncode}: {command}")
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "kib": usage.ru_maxrss, "budget_kib": budget}, out


def mem_available_kib():
    with open("/proc/meminfo", encoding="ascii") as f:
        for line in f:
            if line.startswith("MemAvailable:"):
                return int(line.split()[1])
    return 0


def rounds(out, runs, clean, commands_path):
    commands = read_commands(commands_path)
    samples = {name: [] for name, _ in commands}
    for r in range(runs):
        # Each round runs every command once. The table lists each of ours beside
        # its peers (a group: the names up to their last "-"); the rounds start
        # at another group each time and turn each group round every other
        # round, so that none always runs first.
        groups = {}
        for name, command in commands:
            groups.setdefault(name.rsplit("-", 1)[0], []).append((name, command))
        groups = list(groups.values())
        groups = groups[r % len(groups):] + groups[:r % len(groups)]
        order = [c for group in groups for c in (group[::-1] if r % 2 else group)]
        for name, command in order:
            subprocess.run(clean, shell=True, check=True)
            sample, _ = measure(command)
            samples[name].append(sample)
            print(f"  round {r + 1}/{runs}  {name:28} {sample['wall']:8.3f} s  {sample['cpu']:8.3f} s CPU"
                  f"  {sample['kib'] / 1024:8.1f} MiB", flush=True)
    subprocess.run(clean, shell=True, check=True)
    with open(out, "w", encoding="utf-8") as f:
        json.dump(samples, f, indent=1)


def peaks(out, clean, commands_path):
    results = {}
    for name, command in read_commands(commands_path):
        subprocess.run(clean, shell=True, check=True)
        sample, text = measure(command, capture=True)
        sample["kinds"] = sorted(set(re.findall(r"\t(lossless|requantized|re-encoded)$", text, re.M)))
        if name.startswith("count|"):  # orvandi-counted: what the memory gate counted, in bytes
            sample["counted_kib"] = int(text.split()[0]) / 1024
        results[name] = sample
        print(f"  {name:34} {sample['wall']:8.3f} s  {sample['kib'] / 1024:8.1f} MiB  {' '.join(sample['kinds'])}",
              flush=True)
    subprocess.run(clean, shell=True, check=True)
    with open(out, "w", encoding="utf-8") as f:
        json.dump(results, f, indent=1)


def median_of(samples, key):
    return statistics.median(s[key] for s in samples)


def ratio_of(ours, peer, key):
    """The median of the rounds' own ratios: a round's two runs met the same machine."""
    return statistics.median(a[key] / b[key] for a, b in zip(ours, peer))


def verdict(ok):
    return "yes" if ok else "NO"


SETS = [("b12", "12 MP baseline"), ("p12", "12 MP progressive"), ("b108", "108 MP baseline"),
        ("p108", "108 MP progressive")]
COLUMNS = [("bmp", "side"), ("png", "side"), ("jpg", "side"), ("bmp", "vertical"), ("png", "vertical"),
           ("jpg", "vertical")]
SPEED_ROWS = [  # where, format, ours, our mode, peer, the peer's command, goal (orvandi / peer)
    ("one core", "BMP", "1c-bmp-orvandi", "--jobs 1", "1c-bmp-djpeg", "djpeg -bmp, every photo", 1.1),
    ("one core", "BMP", "1c-bmp-orvandi", "--jobs 1", "1c-bmp-djpeg_ppm", "djpeg to PPM (decoding alone)", None),
    ("one core", "JPEG", "1c-jpg-orvandi", "--jobs 1", "1c-jpg-jpegtran", "jpegtran -crop, then -drop -optimize", 0.33),
    ("one core", "PNG", "1c-png-orvandi", "--jobs 1", "1c-png-vips", "vips arrayjoin to .png[filter=all]", 0.5),
    ("all cores", "BMP", "all-bmp-orvandi", "default jobs", "all-bmp-djpeg", "djpeg -bmp, a process a pair", None),
    ("all cores", "BMP", "all-bmp-orvandi", "default jobs, to a tmpfs", "all-bmp-djpeg_photo",
     "djpeg -bmp, a process a photo", 1.05),
    ("all cores", "BMP", "disk-bmp-orvandi", "default jobs, to the disk", "disk-bmp-djpeg_photo",
     "djpeg -bmp, a process a photo, to the disk", 1.05),
    ("all cores", "BMP", "every-bmp-orvandi", "a pair on every core, to a tmpfs", "every-bmp-djpeg_photo",
     "djpeg -bmp, a process a photo", 1.05),
    ("all cores", "JPEG", "all-jpg-orvandi", "default jobs", "all-jpg-jpegtran", "jpegtran's two steps, a process a pair",
     0.25),
    ("all cores", "JPEG", "every-jpg-orvandi", "a pair on every core", "every-jpg-jpegtran",
     "jpegtran's two steps, a process a pair", 0.25),
    ("all cores", "PNG", "all-png-orvandi", "default jobs", "all-png-vips", "vips arrayjoin to .png, a process a pair",
     0.5),
    ("all cores", "BMP", "p48-all", "48 MP progressive, default jobs", "p48-jobs1", "orvandi-merge --jobs 1 (the same)",
     0.6),
    # A gap between photos of one size, and photos of two sizes scaled to one height.
    ("one core", "BMP", "1c-bmp-pad", "--jobs 1 --fit pad --gap 16", "1c-bmp-orvandi", "orvandi-merge --jobs 1 (no gap)",
     1.05),
    ("all cores", "BMP", "all-bmp-pad", "--fit pad --gap 16", "all-bmp-orvandi", "orvandi-merge (no gap)", 1.05),
    ("one core", "BMP", "1c-bmp-scale", "--jobs 1 --fit scale", "1c-bmp-magick",
     "convert a \\( b -resize x3000 \\) +append", 0.5),
    ("all cores", "BMP", "all-bmp-scale", "--fit scale", "all-bmp-magick", "the same convert, a process a pair", 0.5),
    ("all cores", "JPEG", "all-jpg-maxsize", "--max-size 500K, --vertical", "all-jpg-reencode",
     "orvandi-merge --vertical (encoded anew)", 3.0),
    ("one core", "JPEG", "1c-jpg-maxsize", "--max-size 500K, --vertical", "1c-jpg-reencode",
     "orvandi-merge --vertical (encoded anew)", None),
    ("all cores", "JPEG", "all-jpg-exact", "two cameras, exact", "all-jpg-requantize", "orvandi-merge --requantize",
     None),
]


def as_markdown(line):
    """The text lines with the signs docs/benchmark.md uses."""
    if line.endswith(" x"):
        line = line[:-2] + " ×"
    for plain, sign in (("<=", "≤"), (" x ", " × "), (" x;", " ×;"), (" x)", " ×)"), (" x:", " ×:"), (": NO", ": no")):
        line = line.replace(plain, sign)
    return line


def report(times_path, peaks_path, sizes_path, markdown_path):
    times = json.load(open(times_path, encoding="utf-8"))
    mem = json.load(open(peaks_path, encoding="utf-8"))
    sizes = {}
    for line in open(sizes_path, encoding="utf-8"):
        if line.strip():
            key, value = line.split(None, 1)
            sizes[key] = value.strip()
    mib = lambda kib: kib / 1024
    md = []

    runs = len(next(iter(times.values())))
    print()
    print(f"Speed: medians of {runs} interleaved rounds; ratio = the median of each round's orvandi / peer")
    print(f"{'':10} {'format':6} {'orvandi-merge':32} {'wall s':>7} {'CPU s':>7}   {'peer':40} {'wall s':>7}"
          f" {'CPU s':>7}   {'wall x':>6} {'CPU x':>6}  goal       met")
    md += ["| | format | orvandi-merge | seconds (CPU) | peer | seconds (CPU) | ratio (CPU) | goal | met |",
           "|---|---|---|---|---|---|---|---|---|"]
    for where, fmt, ours, mode, peer, peer_name, goal in SPEED_ROWS:
        if ours not in times or peer not in times:
            continue
        a, b = times[ours], times[peer]
        w, c = ratio_of(a, b, "wall"), ratio_of(a, b, "cpu")
        goal_text = f"<= {goal} x" if goal else ""
        met = verdict(w <= goal) if goal else ""
        print(f"{where:10} {fmt:6} {mode:32} {median_of(a, 'wall'):7.3f} {median_of(a, 'cpu'):7.3f}   {peer_name:40}"
              f" {median_of(b, 'wall'):7.3f} {median_of(b, 'cpu'):7.3f}   {w:6.3f} {c:6.3f}  {goal_text:10} {met}")
        md.append(f"| {where} | {fmt} | {mode} | {median_of(a, 'wall'):.3f} ({median_of(a, 'cpu'):.3f}) | {peer_name}"
                  f" | {median_of(b, 'wall'):.3f} ({median_of(b, 'cpu'):.3f}) | {w:.3f} ({c:.3f}) |"
                  f" {goal_text.replace('<=', '≤').replace(' x', ' ×')} | {met.lower()} |")
    if "p48-all" in times and "p48-jobs1" in times:
        line = (f"48 MP progressive peak memory: all cores {mib(max(s['kib'] for s in times['p48-all'])):.0f} MiB,"
                f" --jobs 1 {mib(max(s['kib'] for s in times['p48-jobs1'])):.0f} MiB (the largest of the rounds)")
        print(line)
        md += ["", line + "."]

    print()
    md += ["", "Sizes and checks:", ""]
    ours, fa, vd, im = (int(sizes.get(k, 0)) for k in ("png_orvandi", "png_vips_filter_all", "png_vips_default",
                                                         "png_imagemagick"))
    if ours and fa and im:
        line = (f"PNG sizes ({sizes.get('png_pairs', '?')} pairs): orvandi-merge {ours / 2**20:.1f} MiB = {ours / fa:.4f} x"
                f" vips filter=all ({fa / 2**20:.1f} MiB; goal <= 1.02 x: {verdict(ours <= 1.02 * fa)}), {ours / im:.4f} x"
                f" ImageMagick PNG24 ({im / 2**20:.1f} MiB; goal <= 1.05 x: {verdict(ours <= 1.05 * im)}); vips' default"
                f" {vd / 2**20:.1f} MiB = {vd / fa:.3f} x filter=all")
        print(line)
        md.append("- " + as_markdown(line) + ".")
    jo, jt, jp = (int(sizes.get(k, 0)) for k in ("jpg_orvandi", "jpg_jpegtran", "jpg_photos"))
    if jo and jt and jp:
        line = (f"JPEG sizes ({sizes.get('jpg_pairs', '?')} pairs, {sizes.get('jpg_kinds', '?')}): orvandi-merge"
                f" {jo / jp:.4f} x the photos, jpegtran -optimize {jt / jp:.4f} x")
        print(line)
        md.append("- " + as_markdown(line) + ".")
    ce, cr, cp = (int(sizes.get(k, 0)) for k in ("cameras_exact", "cameras_requantize", "cameras_photos"))
    if ce and cr and cp:
        line = (f"JPEG sizes of pairs from two cameras ({sizes.get('jpg_pairs', '?')} pairs): exact"
                f" ({sizes.get('cameras_exact_kinds', '?')}) {ce / cp:.4f} x the photos, --requantize"
                f" ({sizes.get('cameras_requantize_kinds', '?')}) {cr / cp:.4f} x")
        print(line)
        md.append("- " + as_markdown(line) + ".")
    if sizes.get("maxsize_qualities"):
        line = (f"--max-size 500K: qualities reached {sizes['maxsize_qualities']}, the largest output"
                f" {int(sizes.get('maxsize_largest', 0))} bytes")
        print(line)
        md.append("- " + as_markdown(line) + ".")
    for line in sizes.get("checks", "").split("|"):
        if line:
            print(f"check: {line}")
            md.append(f"- Checked: {line}.")

    print()
    print("Peak memory (MiB, /usr/bin/time -f %M's figure: the largest resident set), each batch once;"
          " x BMP = beside BMP's at the same layout")
    head = "".join(f"{f.upper() + (' side' if l == 'side' else ' vert'):>16}" for f, l in COLUMNS)
    print(f"{'photos':30} {'jobs':5}{head}   budget")
    md += ["", "Peak memory in MiB (× BMP's at the same layout), each batch once:", "",
           "| photos | jobs | " + " | ".join(f"{f.upper()} {'side by side' if l == 'side' else 'one above the other'}"
                                              for f, l in COLUMNS) + " | budget (MiB) |",
           "|---|---|" + "---|" * len(COLUMNS) + "---|"]
    for key, label in SETS:
        for jobs in ("1", "all"):
            cells, md_cells, budget = [], [], 0
            for f, layout in COLUMNS:
                s = mem.get(f"mem|{key}|{jobs}|{f}|{layout}")
                if not s:
                    cells.append(f"{'-':>16}")
                    md_cells.append("")
                    continue
                budget = max(budget, s["budget_kib"])
                bmp = mem.get(f"mem|{key}|{jobs}|bmp|{layout}")
                beside = s["kib"] / bmp["kib"] if bmp and f != "bmp" else None
                cells.append(f"{mib(s['kib']):>10.0f}{f' {beside:.2f}x' if beside else '':>6}")
                md_cells.append(f"{mib(s['kib']):.0f}" + (f" ({beside:.2f} ×)" if beside else ""))
            if not budget:
                continue
            count = sizes.get(f"pairs_{key}")
            label_n = label + (f" ({count} pairs)" if count else "")
            print(f"{label_n:30} {jobs:5}{''.join(cells)}   {mib(budget):.0f}")
            md.append(f"| {label_n} | {'1' if jobs == '1' else 'all cores'} | " + " | ".join(md_cells)
                      + f" | {mib(budget):.0f} |")
    kinds = {layout: sorted({k for n, s in mem.items() if n.startswith("mem|") and n.endswith(f"|jpg|{layout}")
                             for k in s["kinds"]})
             for layout in ("side", "vertical")}
    line = (f"JPEG outputs: side by side {', '.join(kinds['side']) or '?'}; one above the other"
            f" {', '.join(kinds['vertical']) or '?'}")
    print(line)
    md += ["", line + "."]

    print()
    print("Peak memory (MiB) beside what the memory gate counted and beside one malloc arena (MALLOC_ARENA_MAX=1);"
          " goal: peak <= 1.25 x counted + 32 MiB and <= 1.25 x one arena's + 32 MiB")
    md += ["", "Peak memory (MiB) beside what the memory gate counted (the most the pairs under way together were"
           " counted for) and beside the same batch with one malloc arena (`MALLOC_ARENA_MAX=1`); goal: peak ≤"
           " 1.25 × counted + 32 MiB and ≤ 1.25 × one arena's + 32 MiB:", "",
           "| photos | jobs | format | layout | peak | counted | one arena | met |", "|---|---|---|---|---|---|---|---|"]
    print(f"{'photos':20} {'jobs':5} {'format':6} {'layout':9} {'peak':>7} {'counted':>8} {'1 arena':>8}  met")
    misses = 0
    for key, label in SETS:
        for jobs in ("1", "all"):
            for f, layout in COLUMNS:
                tail = f"{key}|{jobs}|{f}|{layout}"
                s, c, a = mem.get(f"mem|{tail}"), mem.get(f"count|{tail}"), mem.get(f"arena1|{tail}")
                if not s or not c or not a:
                    continue
                ok = (s["kib"] <= 1.25 * c["counted_kib"] + 32 * 1024 and s["kib"] <= 1.25 * a["kib"] + 32 * 1024)
                misses += not ok
                where = "side by side" if layout == "side" else "one above the other"
                print(f"{label:20} {jobs:5} {f.upper():6} {layout:9} {mib(s['kib']):7.0f} {mib(c['counted_kib']):8.0f}"
                      f" {mib(a['kib']):8.0f}  {verdict(ok)}")
                md.append(f"| {label} | {'1' if jobs == '1' else 'all cores'} | {f.upper()} | {where} |"
                          f" {mib(s['kib']):.0f} | {mib(c['counted_kib']):.0f} | {mib(a['kib']):.0f} |"
                          f" {verdict(ok).lower()} |")
    print()
    print("Memory goals")
    md += ["", "Memory goals:", ""]
    line = f"every memory row within 1.25 x counted + 32 MiB and 1.25 x one arena's + 32 MiB: {verdict(misses == 0)}"
    print("  " + line)
    md.append("- " + as_markdown(line))
    for layout, what in (("side", "joined losslessly"), ("vertical", "encoded anew")):
        for key in ("p108", "b108", "p12"):
            j, p = mem.get(f"mem|{key}|1|jpg|{layout}"), mem.get(f"mem|{key}|1|png|{layout}")
            if j and p:
                limit = 1.15 * p["kib"] + 64 * 1024
                line = (f"{dict(SETS)[key]}, {what}, --jobs 1: JPEG {mib(j['kib']):.0f} MiB against 1.15 x PNG"
                        f" {mib(p['kib']):.0f} MiB + 64 MiB = {mib(limit):.0f} MiB: {verdict(j['kib'] <= limit)}")
                print("  " + line)
                md.append("- " + as_markdown(line))
                break
    worst = None
    for name, s in mem.items():
        kind, key, jobs, f, layout = name.split("|")
        if kind != "mem" or jobs != "all":
            continue
        alone = mem.get(f"mem|{key}|1|{f}|{layout}")
        # A pair that needs more than the whole budget runs alone: then its own peak is the bound.
        bound = max(s["budget_kib"], alone["kib"] if alone else 0) + 64 * 1024
        margin = s["kib"] / bound
        if worst is None or margin > worst[0]:
            worst = (margin, name, s, bound)
    if worst:
        margin, name, s, bound = worst
        _, key, _, f, layout = name.split("|")
        line = (f"batches on all cores within max(budget, one pair's peak with one job) + 64 MiB: the closest is"
                f" {dict(SETS)[key]}, {f.upper()} {'side by side' if layout == 'side' else 'one above the other'}:"
                f" {mib(s['kib']):.0f} MiB against {mib(bound):.0f} MiB: {verdict(margin <= 1)}")
        print("  " + line)
        md.append("- " + as_markdown(line))
    if "p48-all" in times:
        peak = max(s["kib"] for s in times["p48-all"])
        budget = min(s["budget_kib"] for s in times["p48-all"])
        line = (f"48 MP progressive on all cores: {mib(peak):.0f} MiB against the budget + 64 MiB"
                f" = {mib(budget) + 64:.0f} MiB: {verdict(peak <= budget + 64 * 1024)}")
        print("  " + line)
        md.append("- " + as_markdown(line))
    with open(markdown_path, "w", encoding="utf-8") as f:
        f.write("\n".join(md) + "\n")


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "rounds":
        rounds(args[0], int(args[1]), args[2], args[3])
    elif cmd == "peaks":
        peaks(args[0], args[1], args[2])
    elif cmd == "report":
        report(*args)
    else:
        sys.exit(f"bench.py: unknown command {cmd}")


if __name__ == "__main__":
    main()
