# A game downloaded, deleted and downloaded again on the real programs (the real client comes
# from system_road.cmake).
qor_integration_tests("^DownloadRoundsTest\\.")
