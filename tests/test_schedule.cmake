# Included by ctest after every test is listed: how the run packs the tests
# onto the cores. scripts/test gives ctest two slots a core for the plain
# tests and three for the sanitized ones, and a test takes two unless it is
# named here.
#
# These mostly wait (on a sound server held stopped, on a library's reply
# time-out, on a throttled download) and use under a third of a core even
# under the sanitizers: one slot each, so another test runs beside them.
foreach(name
    LongStallListingFirst LongStallJoiningFirst LongStallMicrophoneFirst LongStallListingFirstOnPipeWire
    Servers/PulseStalled Servers/PulseWindow Servers/PulseAudio KilledDownload ScriptedFeed)
  set_tests_properties("${name}" PROPERTIES PROCESSORS 1)
endforeach()
# Started first after the serial tests (tests/CMakeLists.txt), the longest
# first, so that the short tests fill the end of the run instead of one long
# test running alone there; a clone has no times of earlier runs for ctest
# to order by. The reading test, the longest, runs beside the "Long" suites,
# which wait for 36 s.
set(cost 1000)
foreach(name
    HistoryGapOnScreen.ReadingDownAfterPagingBackShowsEveryLine
    LongStallListingFirst LongStallJoiningFirst LongStallMicrophoneFirst LongStallListingFirstOnPipeWire
    TextChannelOnScreen.TwoAccountsWriteEditDeleteReactAndPageHistory
    UpdateRoad.AFailedInstallationRollsTheFolderBackAndTheApplierShowsWhy
    UpdateRoad.AnIdleClientUpdatesItselfAndTheNewOneStartsFromTheInstallFolder
    SessionLoop DevServerTest Servers/PulseWindow Servers/PulseStalled
    StartFailureScreen.AnInstallationThatCannotBeUndoneIsShownAtEveryStart)
  set_tests_properties("${name}" PROPERTIES COST ${cost})
  math(EXPR cost "${cost} - 1")
endforeach()
