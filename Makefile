# make run   set up, build and start dovand on a local data directory
# make test  set up, build and run every test
# make tsan  set up, build with ThreadSanitizer (the tsan preset) and run every test
# make lint  the house format and naming checks (scripts/lint) over the ci build
PRESET ?= ci
JOBS ?= $(shell nproc)
DATA ?= $(CURDIR)/.dovand-data
# The local Wendle backend the daemon fronts.
BACKEND_PORT ?= 8080

.PHONY: setup build test tsan lint run release clean

setup:
	@scripts/setup

build: setup
	@cmake --preset $(PRESET) >/dev/null
	@cmake --build --preset $(PRESET) -j $(JOBS)

test: build
	@ctest --preset $(PRESET) -j $(JOBS)

tsan: setup
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)
	@ctest --preset tsan -j $(JOBS)

lint: build
	@scripts/lint

release: setup
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

run: release
	@exec build/release/cmd/dovand/dovand -data-dir "$(DATA)" -backend-port $(BACKEND_PORT)

clean:
	rm -rf build
