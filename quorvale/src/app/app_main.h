#pragma once
// The program after its QApplication and plugins exist: the error-reporting client (with
// what a previous run left behind), the hooks, then the start-up order and the event loop.
namespace quorvale {

class QuorvaleApplication;

int runQuorvale(QuorvaleApplication& app);

}  // namespace quorvale
