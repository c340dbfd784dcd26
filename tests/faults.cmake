# Read by CTest after the test lists of the suites: the tests that put a step through a failing
# peer, a lost database session, a killed program or hostile input carry the label "faults"
# (ctest -L faults). The fault suite itself (faults_test) is labelled whole; from the other
# suites, the tests whose names match below.
set(qv_fault_tests
  "^WriteBackTest\\.(ASessionEnded|AnEditMadeWhile|ReplyItems)"
  "^RegistrationTest\\.(PartialConfirmation|ReplyNamingARowTwice|EmptyReplyWritesNothingBack|ReplyThatIsNotAnObject|ErrorLineFormsDifferByMember|ParametersFlagKept|ParametersErrorDoesNotStopTheRun|SellersReplyThatIsNotAnArray|RowReplyItemsWithoutWholeNumberIds|AFailingStepSkipsEveryLaterStep)"
  "^PersonsTest\\.(PartialConfirmation|RepliesThatChangeNothingOrFail|DatabaseErrorMidway|DownloadRepliesWithoutPersons|PersonsNotCommittedAreWrittenFromTheInbox)"
  "^ProductsTest\\.(PartialConfirmation|ReplyThatIsNotAProductList)"
  "^ProductsPosTest\\.(BlankKeyOrRefusedToken|RepliesAndFailures|PhotoProblemsStopTheRun)"
  "^GrupoPosTest\\.(RefusedToken|ReplyMessagesInAnyCase|FailedRequestWritesNothingBack|PhotoProblemsStopTheStep)"
  "^OrdersTest\\.(FailingOrderIsLeftOutWhole|EveryOrderWholeWhenOrdersFailHalfWay|StepErrorsAreReported|StatusUploadsKeepTheirMarks)"
  "^TelevendasTest\\.(ErrorsGoToTheErrorLog|EveryOrderWholeWhenOrdersFailHalfWay)"
  "^PosSalesTest\\.(EverySaleRecordedOnce|EachSaleRecordedOnce|WindowMovesOnlyAfterAnAnsweredRequest|SaleFailingHalfWay|SaleThatKeepsFailing|StockPostingErrors)"
  "^DeliveryTest\\.(ConnectionErrors|FailingOrderIsLeftWhole|OrderFailingHalfWay|FailedPrintJobs|FailedCommitOnEitherSide|SideDishError|AnOrderFailingEveryRun)"
  "^PhotosTest\\.(NonNumericPort|APictureThatIsNotAJpeg|AChangedSftpHostKey|ALoginRefused|ConnectionKilledWhileMarking|AProgramKilledMidRun|AnErpThatCannotBeReached|AServerThatRefuses)"
  "^SiteRequestTest\\.(SimulatorFaults|RefusedConnectionIsLogged|TimeOutIsLogged|UnwritableLog|RepliesOverTheLimit)"
  "^PosClientTest\\.(RefusedTokenRequestIsLogged|ErrorsGiveErrorText|ReplyOverTheLimit)"
  "^TransactionTest\\.(CommitOfATransactionWhoseStatementFailed|LostConnectionIsNeverReopened)"
  "^LogFailure"
  "^Headless\\.(KilledInTheMiddleOf|TwoAgentsOnTwoHomeFolders|RunRefusedWhileTheChannelIsLocked)"
  "^Agents\\."
  "^Inbox\\.WhatACrashLeaves"
  "^DurableDownload\\.(ACrashAtEveryPoint|AFailingRecordStays)"
  "^AtomicFile\\.(FailureLeavesTheTargetAsItWas|WholeOrFormerContent)")
foreach(qv_suite IN ITEMS write_back_test registration_test persons_test products_test products_pos_test
                          grupo_pos_test orders_test televendas_test posvendas_test delivery_test
                          photos_test site_request_test pos_client_test transaction_test
                          log_failure_test headless_test agents_test inbox_test atomic_file_test)
  foreach(qv_test IN LISTS ${qv_suite}_TESTS)
    foreach(qv_re IN LISTS qv_fault_tests)
      if(qv_test MATCHES "${qv_re}")
        set_tests_properties("${qv_test}" PROPERTIES LABELS faults)
        break()
      endif()
    endforeach()
  endforeach()
endforeach()
