Feature: SKIP and LIMIT

  Scenario: SKIP then LIMIT pages the rows
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 10) AS x RETURN x SKIP 2 LIMIT 3
      """
    Then the result should be, in order:
      | x |
      | 3 |
      | 4 |
      | 5 |

  Scenario: LIMIT 0 gives no rows
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 3) AS x RETURN x LIMIT 0
      """
    Then the result should be empty

  Scenario: SKIP past the end gives no rows, SKIP 0 gives all
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 3) AS x WITH x SKIP 5 RETURN x
      """
    Then the result should be empty

  Scenario: SKIP 0 passes every row
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 3) AS x RETURN x SKIP 0
      """
    Then the result should be, in order:
      | x |
      | 1 |
      | 2 |
      | 3 |

  Scenario: A limit above a limit passes the smaller count
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 10) AS x WITH x LIMIT 5 RETURN x LIMIT 2
      """
    Then the result should be, in order:
      | x |
      | 1 |
      | 2 |

  Scenario: The count comes from a parameter
    Given an empty graph
    And parameters are:
      | n | 2 |
    When executing query:
      """
      UNWIND range(1, 10) AS x RETURN x LIMIT $n
      """
    Then the result should be, in order:
      | x |
      | 1 |
      | 2 |

  Scenario: A negative parameter count is refused
    Given an empty graph
    And parameters are:
      | n | -1 |
    When executing query:
      """
      UNWIND range(1, 10) AS x RETURN x LIMIT $n
      """
    Then a ArgumentError should be raised at runtime: NegativeIntegerArgument

  Scenario: A float parameter count is a type error
    Given an empty graph
    And parameters are:
      | n | 1.5 |
    When executing query:
      """
      UNWIND range(1, 10) AS x RETURN x SKIP $n
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType

  Scenario: A null parameter count is a type error
    Given an empty graph
    And parameters are:
      | n | null |
    When executing query:
      """
      UNWIND range(1, 10) AS x RETURN x LIMIT $n
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType
