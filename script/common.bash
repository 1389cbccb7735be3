#!/usr/bin/env bash
# common.bash - what the build scripts share; sourced by them, not run.
#
#   quietly NAME COMMAND...   runs COMMAND with its output kept back unless it
#                             fails; then shows it, says "NAME: failed" and exits
#   source_date_from_commit CHECKOUT
#                             exports SOURCE_DATE_EPOCH as the last commit's time,
#                             unless it is set or CHECKOUT is no git checkout, so
#                             that two builds of one commit give the same bytes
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

source_date_from_commit() {
    local epoch
    if [ -z "${SOURCE_DATE_EPOCH:-}" ] && epoch="$(git -C "$1" log -1 --format=%ct 2>/dev/null)"; then
        export SOURCE_DATE_EPOCH="$epoch"
    fi
}

# shellcheck disable=SC2034 # used by the scripts that source this file
APT_SIGNED_ONLY=(
    -o APT::Get::AllowUnauthenticated=false
    -o Acquire::AllowInsecureRepositories=false
    -o Acquire::AllowDowngradeToInsecureRepositories=false
)
