# shellcheck shell=bash
# Sourced by the scripts that build or test: race_jobs is how many jobs they
# run at a time, RACE_JOBS from the environment, by default the number of
# cores.
race_jobs=${RACE_JOBS:-$(nproc)}
if ! [[ $race_jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "RACE_JOBS must be a whole number above 0, not '$race_jobs'" >&2
  exit 2
fi
