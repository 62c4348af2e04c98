/*
 * Gives each thread one CHOLMOD control block, started on first use and finished when the thread
 * ends, and frees factors through a short-lived block of their own. chol_workspace builds on
 * chol_thread_workspace, whose result may still be unstarted, and refreshes the supernodal setting
 * on every call, so a change takes effect without a restart.
 */
#include "cholmod/workspace.h"

#include "cholmod/pattern.h"
#include "sparse/settings.h"

namespace korvane {

namespace {
void silent_error_handler(int, const char*, int, const char*) {}
}  // namespace

void chol_free_factor(cholmod_factor* factor) {
  if (!factor) return;
  cholmod_common c;
  cholmod_start(&c);
  c.print = 0;
  c.error_handler = silent_error_handler;
  cholmod_free_factor(&factor, &c);
  cholmod_finish(&c);
}

CholWorkspace::~CholWorkspace() {
  real.memo.reset();
  complex.memo.reset();
  if (started) {
    // cholmod_free_dense needs a live control block, so this loop must come before cholmod_finish.
    for (cholmod_dense** d : {&real.X, &real.Y, &real.E, &complex.X, &complex.Y, &complex.E})
      cholmod_free_dense(d, &common);
    cholmod_finish(&common);
  }
}

CholWorkspace& chol_thread_workspace() {
  thread_local CholWorkspace ws;
  return ws;
}

CholWorkspace& chol_workspace() {
  CholWorkspace& ws = chol_thread_workspace();
  if (!ws.started) {
    cholmod_start(&ws.common);
    ws.common.print = 0;
    ws.common.error_handler = silent_error_handler;
    // Makes CHOLMOD leave its factors as LL' rather than LDL'.
    ws.common.final_ll = 1;
    ws.started = true;
  }
  ws.common.supernodal = supernodal.load();
  return ws;
}

}  // namespace korvane
