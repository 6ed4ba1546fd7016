# The same look at every process through psutil's process iteration:
#   process_peer.py table   pid, parent, group, birth
#   process_peer.py usage   the same, CPU time and resident memory
import os
import sys

import psutil


def main(mode):
    fields = ["pid", "ppid", "create_time"]
    if mode == "usage":
        fields += ["cpu_times", "memory_info"]
    out = []
    for process in psutil.process_iter(fields):
        info = process.info
        try:
            group = os.getpgid(info["pid"])
        except OSError:
            continue
        line = "%d %d %d %.6f" % (info["pid"], info["ppid"] or 0, group, info["create_time"] or 0)
        if mode == "usage":
            times, memory = info["cpu_times"], info["memory_info"]
            if times is not None and memory is not None:
                line += " %d %d" % ((times.user + times.system) * 1e6, memory.rss)
        out.append(line)
    sys.stdout.write("\n".join(out) + "\n")


main(sys.argv[1])
