// The iterator protocol: the five wrappers through which every caller drives a plan node.
// They keep the node's state (values/plan_iterator.h: idle, before first, after last, on a
// row, closed, failed), choose between the node's first and next fetch, re-evaluate the
// node's per-call expressions, and turn every failure into IT_ERROR with the node closed
// (do_close) and failed. A call that the node reports as successful while an error is
// pending on the task is a failure too: an error recorded by a lower layer is never lost.
//
// Calling order expected of callers: open (or rewind) once, then any number of fetches and
// refetches in either direction, then close. A closed node may be opened again.
//
// Thread-safety: a plan is driven by one task at a time.
#pragma once

#include "values/plan_iterator.h"

int it_open(PlanIterator* node, int direction);
int it_rewind(PlanIterator* node, int direction);
int it_fetch(PlanIterator* node, int direction);
int it_refetch(PlanIterator* node, int direction);
int it_close(PlanIterator* node);

// Whether an error is pending for the node: the error state of the task that runs the
// statement (the connection's task; a plan runs only on it) holds a real error.
bool it_error_pending(const PlanIterator* node);
