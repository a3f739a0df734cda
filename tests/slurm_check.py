#!/usr/bin/env python3
"""What Slurm gave each job, checked against the node's gres.conf.

Each job prints "rocr=VALUE", "node=NAME" and then one "PATH: ANSWER" line
for /dev/kfd and every card and render node of its host. A node a job was
given opens as far as the missing driver ("No such device or address");
one it was not is denied ("Operation not permitted").

    slurm_check.py COUNT TYPE JOB_OUTPUT GRES_CONF [JOB_OUTPUT GRES_CONF...]
    slurm_check.py links GRES_CONF SLURMD_G_OUTPUT

Checks that each job got exactly COUNT compute devices of the file (both
nodes of each, of TYPE unless it is "-", or each two linked by the file's
Links= where TYPE is "linked"), that every other device's nodes
were denied, that what the file does not list (/dev/kfd, idle partitions'
nodes) was left open, that ROCR_VISIBLE_DEVICES numbers the job's devices
from 0, and that no two jobs share a device. With "links": that what
slurmd -G says of each device's Links= (a list in slurmd's own order of the
devices) names the devices that the file's line for it names (a list in
the file's order). Prints what it found; exits 1 on any fault.
"""
import re
import sys

ALLOWED = "No such device or address"
DENIED = "Operation not permitted"


def fields_of(line):
    """A gres line's NAME=VALUE fields."""
    return dict(word.split("=", 1) for word in line.split() if "=" in word)


def devices(conf):
    """The file's devices: (type, [files], [links]) in its order."""
    found = []
    with open(conf, encoding="ascii") as lines:
        for line in lines:
            if not line.startswith("Name=gpu "):
                continue
            fields = fields_of(line)
            files = fields.get("MultipleFiles", fields.get("File", "")).split(",")
            links = [int(value) for value in fields["Links"].split(",")] if "Links" in fields else []
            found.append((fields["Type"], files, links))
    return found


def linked(listed):
    """Each device's first file: {the first file of each device it links to: the value}."""
    meant = {}
    for files, links in listed:
        meant[files[0]] = {listed[at][0][0]: value for at, value in enumerate(links) if value > 0}
    return meant


def check_links(conf, shown):
    """What slurmd -G gives each device's Links= against what the file meant."""
    ours = linked([(files, links) for _, files, links in devices(conf)])
    theirs = []
    with open(shown, encoding="utf-8", errors="replace") as lines:
        for line in lines:
            if " Gres Name=gpu " in line:
                fields = fields_of(line.split(" Gres ", 1)[1])
                links = [int(value) for value in fields.get("Links", "").split(",") if value]
                theirs.append((fields["File"].split(","), links))
    faults = []
    if len(theirs) != len(ours):
        faults.append(f"slurmd shows {len(theirs)} devices, the file lists {len(ours)}")
    for first, reached in sorted(linked(theirs).items()):
        if ours.get(first) != reached:
            faults.append(f"{first}: slurmd links it to {reached}, the file means {ours.get(first)}")
        print(f"{first}: linked to {sorted(reached)}")
    for fault in faults:
        print("FAIL " + fault)
    return 1 if faults else 0


def main(args):
    if args[0] == "links":
        return check_links(args[1], args[2])
    count, want_type, pairs = int(args[0]), args[1], args[2:]
    faults = []
    taken = {}
    for job, conf in zip(pairs[::2], pairs[1::2]):
        with open(job, encoding="utf-8", errors="replace") as text:
            lines = text.read().splitlines()
        answers = {}
        rocr = node = None
        for line in lines:
            if line.startswith("rocr="):
                rocr = line[len("rocr="):]
            elif line.startswith("node="):
                node = line[len("node="):]
            elif re.match(r"^/dev/\S+: ", line):
                path, answer = line.split(": ", 1)
                answers[path] = answer
        listed = devices(conf)
        given = []
        for index, (kind, files, _) in enumerate(listed):
            seen = [answers.get(path) for path in files]
            if all(answer == ALLOWED for answer in seen):
                given.append(index)
            elif not all(answer == DENIED for answer in seen):
                faults.append(f"{job}: device {index} ({', '.join(files)}) answered {seen}")
        named = {path for _, files, _ in listed for path in files}
        for path, answer in sorted(answers.items()):
            if path not in named and answer != ALLOWED:
                faults.append(f"{job}: {path}, which the file does not list, answered {answer!r}")
        if not answers:
            faults.append(f"{job}: the job printed no answers: {lines[-5:]}")
        if len(given) != count:
            faults.append(f"{job}: got {len(given)} devices {given}, not {count}")
        for index in given:
            if want_type == "linked":
                apart = [other for other in given if other != index and listed[index][2][other:other + 1] in ([], [0])]
                if apart:
                    faults.append(f"{job}: device {index} is given with {apart}, which the file does not link it to")
            elif want_type != "-" and listed[index][0] != want_type:
                faults.append(f"{job}: device {index} is of type {listed[index][0]}, not {want_type}")
            owner = taken.get((node, index))
            if owner is not None:
                faults.append(f"{job}: device {index} of node {node} was given to {owner} too")
            taken[(node, index)] = job
        want_rocr = ",".join(str(i) for i in range(len(given)))
        if rocr != want_rocr:
            faults.append(f"{job}: ROCR_VISIBLE_DEVICES={rocr!r}, not {want_rocr!r}")
        print(f"{job}: node {node}, devices {given}, ROCR_VISIBLE_DEVICES={rocr}")
    for fault in faults:
        print("FAIL " + fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
