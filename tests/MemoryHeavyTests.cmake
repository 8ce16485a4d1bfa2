# Read by ctest after the discovered tests. Each of these holds a few
# gigabytes at its peak under the sanitizers (the lazy table's shadow, a
# million-cluster chain held three times): they take turns, so that a parallel
# run on a machine with little memory to spare is not killed for it.
set_tests_properties(
    IndexDistance.LargeTableIsCommittedLazily
    ClusterBinary.MillionClusterChainOnTheDefaultStack
    ReaderWriterCluster.MillionLevelChainRoundTripsOnTheMainThread
    PROPERTIES RESOURCE_LOCK memory)
