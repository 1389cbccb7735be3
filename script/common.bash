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
#                             processor, showing a failed test's output and
#                             failing where no test matches, with its output
#                             added to LOG, and prints its lines but those of
#                             the tests that passed or were skipped (on a
#                             terminal the latest shows as a status line) and
#                             its time by label; then each test it did not run,
#                             with the reason. Returns ctest's status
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
    local name="$1" log="$2" text="$3" status=0 line width out
    shift 3
    if [ -t 1 ]; then
        width="$(tput cols 2>/dev/null || echo 80)"
        printf '%s: %s' "$name" "$text"
        exec {out}>>"$log"
        while IFS= read -r line; do
            printf '%s\n' "$line" >&"$out"
            line="$name: $text: $line"
            printf '\r\033[K%s' "${line:0:width-1}"
        done < <("$@" 2>&1)
        wait "$!" || status=$?
        exec {out}>&-
        printf '\r\033[K%s: %s\n' "$name" "$text"
    else
        echo "$name: $text"
        "$@" >>"$log" 2>&1 || status=$?
    fi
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

run_tests() {
    local name="$1" log="$2" status=0 said
    shift 2
    said="$(mktemp)"
    if ! ctest --output-on-failure --no-tests=error --parallel "$(nproc 2>/dev/null || echo 2)" \
        "$@" 2>&1 | tee -a "$log" "$said" |
        awk -v terminal="$([ -t 1 ] && echo 1 || echo 0)" -v width="$(tput cols 2>/dev/null || echo 80)" \
            -v name="$name" '
            function status(text) { if (terminal) printf "\r\033[K%s", substr(text, 1, width - 1) }
            function say(text) { if (terminal) printf "\r\033[K"; print text; fflush() }
            /^ +Start +[0-9]+: |^Test project / { next }
            /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: / && / Passed |\*\*\*Skipped |\*\*\*Not Run \(Disabled\) / {
                sub(/ \.\.\.+/, ""); status(name ": " $0); next
            }
            /^Label Time Summary:/ { labels = 1; next }
            labels && /^$/ { labels = 0; next }
            labels { next }
            /^The following tests did not run:/ { skipped = 1; next }
            skipped && /^\t/ { next }
            { skipped = 0; say($0) }
            END { if (terminal) printf "\r\033[K" }'; then
        status="${PIPESTATUS[0]}"
    fi
    # A skipped test gives its reason in its output, after "Skipped".
    [ ! -f Testing/Temporary/LastTest.log ] || awk -v name="$name" '
        FNR == NR {
            if (match($0, /^[0-9]+\/[0-9]+ Test: /)) { number = $1; sub(/\/.*/, "", number) }
            if (/: Skipped$/) { want = 1; next }
            if (want) { reason[number] = $0; want = 0 }
            next
        }
        /^The following tests did not run:/ { listed = 1; next }
        listed && /^\t[0-9]+ - / {
            line = $0; sub(/^\t/, "", line)
            number = line; sub(/ .*/, "", number)
            test = line; sub(/^[0-9]+ - /, "", test); sub(/ +# .*| \((Skipped|Disabled)\)$/, "", test)
            why = line ~ /\(Disabled\)$/ ? "disabled; it runs when named" : reason[number]
            notes[++count] = "  " test ": " (why == "" ? "skipped" : why)
            next
        }
        { listed = 0 }
        END {
            if (count) print name ": " count " not run:"
            for (i = 1; i <= count; i++) print notes[i]
        }' Testing/Temporary/LastTest.log "$said"
    rm -f "$said"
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
