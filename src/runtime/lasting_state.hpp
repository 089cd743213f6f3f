// What outlives a call of the module's functions, in one place. Each item
// says why it lives that long. Plain C++ values only: a Python object held
// here would outlive the interpreter that made it.
//
// Not here, since CPython itself keeps them for the life of the process: the
// static tables handed to it (the method table, the row formula's type
// object) and the module object the import holds (module/korvantis.cpp).
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

namespace korvantis {

// The record of one cycle, as the room that tells the seller keeps it.
struct CycleRecord;
// The settings of one cycle.
struct CycleSettings;
// The telling of one main run.
class Telling;

// Whole price history lines waiting for their file. An append cut short in
// the middle of a line leaves that line first, with how many of its bytes
// the file already has.
struct WaitingHistory {
  std::string lines;
  std::size_t written = 0;
};

struct LastingState {
  // The signal that asked the process to stop, 0 while none did. Set by the
  // signal handler and read where the work moves on, after a library may
  // have swallowed the exception the handler raised: it lasts from the
  // signal until main ends. Atomic, since what reads it may run on any
  // thread.
  std::atomic<int> stop_signal{0};

  // The slot of the cycle record of the main run under way; null outside
  // main. main1 and the pass are called through the module namespace, with
  // their parameters fixed, so they find the record of the main that runs
  // them here. main sets it for as long as it runs and owns what it points
  // to.
  std::unique_ptr<CycleRecord>* cycle_record = nullptr;

  // The telling of the main run under way; null outside main. main1 finds
  // here, as it finds the record's slot, where the start of the cycle it
  // begins is signalled. main sets it for as long as it runs and owns it.
  const Telling* telling = nullptr;

  // The settings of the cycle under way, read once by main1 when it begins;
  // null outside a cycle. start and the pass are called through the module
  // namespace, so they find them here rather than read them again. main1
  // sets it for as long as it runs and owns what it points to.
  const CycleSettings* cycle_settings = nullptr;

  // Windows: the job object that ends ChromeDriver when this process ends;
  // null until the first driver is put in it. Its handle is never closed:
  // the system closes it as the process ends, whatever ends it, and that is
  // what ends the driver.
  void* driver_job = nullptr;

  // Price history lines not yet in their file, by the file's absolute path.
  // They outlive the pass: a file locked for a whole cycle (open in Excel)
  // gets them with the next append that succeeds, in a later cycle too.
  std::map<std::string, WaitingHistory> waiting_history;
};

// The one state of the process.
LastingState& lasting_state();

}  // namespace korvantis
