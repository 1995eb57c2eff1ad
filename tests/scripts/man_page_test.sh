#!/bin/sh
# Usage: man_page_test.sh PROGRAM PAGE.gz
# The page names the program, has its sections, and holds every option
# --help lists (read from the page's roff, its \- made plain).
set -eu
program=$1
page=$2
text=$(gzip -dc "$page" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g')
name=$(basename "$program")
for section in '^\.SH NAME' '^\.SH DESCRIPTION' '^\.SH "EXIT STATUS"' '^\.SH "SEE ALSO"'; do
  echo "$text" | grep -q "$section" || { echo "$page: no section $section"; exit 1; }
done
echo "$text" | grep -q "^$name " || { echo "$page: does not name $name"; exit 1; }
status=0
for option in $("$program" --help 2>&1 | grep -o -E -- '--[a-z][a-z0-9-]+' | sort -u); do
  echo "$text" | grep -q -- "$option" || { echo "$page: $option of --help is missing"; status=1; }
done
exit $status
