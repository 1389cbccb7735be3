#!/usr/bin/env bash
# common.bash - what the build scripts share; sourced by them, not run.
#
#   quietly NAME COMMAND...   runs COMMAND with its output kept back unless it
#                             fails; then shows it, says "NAME: failed" and exits
#   build_step NAME TEXT FOLDER ARGS...
#                             cmake --build FOLDER ARGS... as a step of NAME
#                             (below), its output in FOLDER/build.log; nothing
#                             at all when Ninja has no work
#   source_date_from_commit CHECKOUT
#                             exports SOURCE_DATE_EPOCH as the last commit's time,
#                             unless it is set or CHECKOUT is no git checkout, so
#                             that two builds of one commit give the same bytes
#   step NAME LOG TEXT COMMAND...
#                             says "NAME: TEXT" and runs COMMAND with its output
#                             added to LOG; on a terminal its latest line shows
#                             after TEXT while it runs. If it fails, shows where
#                             (the build's first failure, or LOG's last lines),
#                             names LOG and returns 1
#   run_tests NAME LOG CTEST-ARGS...
#                             runs ctest in the working folder, a test a
#                             processor, failing where no test matches, with
#                             its output added to LOG (on a terminal the latest
#                             line shows as a status line). From its JUnit
#                             report it then prints each test that failed with
#                             its output, CTest's count, each test it did not
#                             run with the reason, and the failed tests' names;
#                             where ctest failed and names no failed test, the
#                             last lines it printed. Returns ctest's status
#   shown PATH                PATH as the user can type it from here: below the
#                             working folder relative to it, else whole
#   private_apt DIR [--source]
#                             a private apt configuration in DIR, from the
#                             machine's package sources (as source packages'
#                             with --source): lists, cache and state of its own,
#                             so that the system's configuration is only read;
#                             sets APT_PRIVATE to the options that use it, with
#                             APT_SIGNED_ONLY's. As root, apt's own user may
#                             reach DIR and write its lists and cache
#   APT_SIGNED_ONLY           apt options that take only what the archive's
#                             signature vouches for

quietly() {
    local name="$1" log
    shift
    if ! log="$("$@" 2>&1)"; then
        printf '%s\n' "$log" >&2
        echo "$name: failed: $*" >&2
        exit 1
    fi
}

build_step() {
    local name="$1" text="$2" folder="$3"
    shift 3
    # All of Ninja's answer is read, so that it never writes into a closed pipe.
    if cmake --build "$folder" "$@" -- -n 2>/dev/null | grep '^ninja: no work to do' >/dev/null; then
        return 0
    fi
    : >"$folder/build.log"
    step "$name" "$folder/build.log" "$text" cmake --build "$folder" "$@"
}

step() {
    local name="$1" log="$2" text="$3" status=0
    shift 3
    if [ -t 1 ]; then
        printf '%s: %s' "$name" "$text"
    else
        echo "$name: $text"
    fi
    logged "$log" "$name: $text: " "$@" || status=$?
    [ ! -t 1 ] || printf '%s: %s\n' "$name" "$text"
    [ "$status" -eq 0 ] && return 0
    # Ninja goes on with other steps after one fails: its first failure is the one to read.
    if grep -q '^FAILED: ' "$log"; then
        sed -n '/^FAILED: /,$p' "$log" | head -n 200 >&2
    else
        tail -n 40 "$log" >&2
    fi
    echo "$name: $text failed (status $status); all it printed is in $(shown "$log")" >&2
    return 1
}

# logged LOG PREFIX COMMAND...: runs COMMAND with both its streams added to
# LOG; on a terminal each line it prints shows after PREFIX as a status line,
# which is cleared when it ends. Returns its status.
logged() {
    local log="$1" prefix="$2" status=0 line width out
    shift 2
    if [ -t 1 ]; then
        width="$(tput cols 2>/dev/null || echo 80)"
        exec {out}>>"$log"
        while IFS= read -r line; do
            printf '%s\n' "$line" >&"$out"
            line="$prefix$line"
            printf '\r\033[K%s' "${line:0:width-1}"
        done < <("$@" 2>&1)
        wait "$!" || status=$?
        exec {out}>&-
        printf '\r\033[K'
    else
        "$@" >>"$log" 2>&1 || status=$?
    fi
    return "$status"
}

run_tests() {
    local name="$1" log="$2" status=0 start junit
    shift 2
    # This run's lines are those of LOG after this many bytes.
    start="$(wc -c <"$log")"
    junit="$(mktemp)"
    logged "$log" "$name: " ctest --output-junit "$junit" --no-tests=error \
        --parallel "$(nproc 2>/dev/null || echo 2)" "$@" || status=$?
    python3 - "$name" "$junit" "$status" "$log" "$start" <<'EOF'
"""The report of one ctest run, from its JUnit file; ctest's own lines, in the
log after START bytes, for its count and for a failure the file does not name."""
import re
import sys
import xml.etree.ElementTree as ElementTree

name, junit, status, log, start = sys.argv[1:6]
with open(log, "rb") as f:
    f.seek(int(start))
    said = f.read().decode(errors="replace").splitlines()
try:
    cases = ElementTree.parse(junit).getroot().iter("testcase")
except (OSError, ElementTree.ParseError):
    cases = []
failed, not_run = [], []
for case in cases:
    # A parameterised GoogleTest test's name ends with its parameter, after a "#".
    test = re.sub(r"\s+#.*", "", case.get("name", ""))
    output = case.findtext("system-out") or ""
    skipped = case.find("skipped")
    why = "" if skipped is None else skipped.get("message", "")
    if case.get("status") == "disabled":
        not_run.append((test, "disabled; it runs when named"))
    elif case.get("status") == "fail":
        failed.append((test, f"after {float(case.get('time', 0)):.1f} s", output))
    elif why.startswith(("SKIP_RETURN_CODE", "SKIP_REGULAR_EXPRESSION")):
        # GoogleTest's reason is the line after the one that says "Skipped".
        lines = output.splitlines()
        said_why = [lines[i + 1] for i, line in enumerate(lines[:-1]) if line.endswith(": Skipped")]
        not_run.append((test, said_why[0] if said_why else "skipped"))
    elif skipped is not None:
        # CTest counts a test it could not start (no program, a missing file) as failed.
        failed.append((test, f"not run: {why}", output))
for test, how, output in failed:
    if output.strip():
        print(f"{name}: {test} failed, {how}; its output:\n{output.rstrip()}\n")
    else:
        print(f"{name}: {test} failed, {how}; it printed nothing\n")
count = [line for line in said if re.match(r"\d+% tests passed, |Total Test time", line)]
if count:
    print("\n" + "\n\n".join(count) + "\n")
if not_run:
    print(f"{name}: {len(not_run)} not run:")
    for test, why in not_run:
        print(f"  {test}: {why}")
if failed:
    print(f"{name}: {len(failed)} failed:")
    for test, _, _ in failed:
        print(f"  {test}")
elif status != "0":
    print("\n".join(said[-20:]), file=sys.stderr)
    print(f"{name}: ctest failed (status {status})", file=sys.stderr)
EOF
    rm -f "$junit"
    return "$status"
}

shown() {
    case "$1" in
    "$PWD"/*) echo "${1#"$PWD"/}" ;;
    *) echo "$1" ;;
    esac
}

source_date_from_commit() {
    local epoch
    if [ -z "${SOURCE_DATE_EPOCH:-}" ] && epoch="$(git -C "$1" log -1 --format=%ct 2>/dev/null)"; then
        export SOURCE_DATE_EPOCH="$epoch"
    fi
}

private_apt() {
    local dir="$1" kind="${2:-}" file
    mkdir -p "$dir/sources.list.d" "$dir/lists/partial" "$dir/cache/archives/partial"
    : >"$dir/sources.list"
    : >"$dir/status"
    # The two formats apt reads: one-line lists and deb822 stanzas. Options
    # such as signed-by carry over.
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -f "$file" ] || continue
        if [ "$kind" = --source ]; then
            sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >>"$dir/sources.list"
        else
            cat "$file" >>"$dir/sources.list"
        fi
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [ -f "$file" ] || continue
        if [ "$kind" = --source ]; then
            awk 'tolower($1) == "types:" { print "Types: deb-src"; next } { print }' "$file" \
                >"$dir/sources.list.d/$(basename "$file")"
        else
            cp "$file" "$dir/sources.list.d/"
        fi
    done
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
        # apt downloads as its unprivileged user.
        chmod 755 "$(dirname "$dir")" "$dir"
        chown -R _apt "$dir/lists" "$dir/cache"
    fi
    # shellcheck disable=SC2034 # used by the scripts that source this file
    APT_PRIVATE=(
        -o "Dir::Etc::SourceList=$dir/sources.list"
        -o "Dir::Etc::SourceParts=$dir/sources.list.d"
        -o "Dir::State::Lists=$dir/lists"
        -o "Dir::State::status=$dir/status"
        -o "Dir::Cache=$dir/cache"
        "${APT_SIGNED_ONLY[@]}"
    )
}

# shellcheck disable=SC2034 # used by the scripts that source this file
APT_SIGNED_ONLY=(
    -o APT::Get::AllowUnauthenticated=false
    -o Acquire::AllowInsecureRepositories=false
    -o Acquire::AllowDowngradeToInsecureRepositories=false
)
