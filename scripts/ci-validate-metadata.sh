#!/usr/bin/env bash
# Validates the configured desktop entry and AppStream metainfo in DIR (a build's packaging/
# folder) with this system's desktop-file-validate and appstreamcli. Fails on any error or
# warning. Usage: ci-validate-metadata.sh DIR
set -euo pipefail
cd "${1:?packaging folder of a build}"

desktop-file-validate ./*.desktop

# AppStream 1.0 warns of a missing home page; the project has no web address to give (see the
# README), so that one tag is only noted. Older validators do not know the tag and do not ask.
override=()
version=$(appstreamcli --version | sed -n 's/^AppStream version: *//p')
if [ "${version%%.*}" -ge 1 ]; then
    override=(--override=url-homepage-missing=info)
fi
appstreamcli validate --no-net --explain "${override[@]}" ./*.metainfo.xml
