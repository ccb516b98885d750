Feature: UNWIND

  Scenario: A range unwinds into one row per element
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 3) AS x RETURN x
      """
    Then the result should be, in order:
      | x |
      | 1 |
      | 2 |
      | 3 |
    And no side effects

  Scenario: Null elements give rows, nested lists are not flattened
    Given an empty graph
    When executing query:
      """
      UNWIND [1, null, [2, 3]] AS x RETURN x
      """
    Then the result should be, in order:
      | x      |
      | 1      |
      | null   |
      | [2, 3] |

  Scenario: Null and the empty list give no rows
    Given an empty graph
    When executing query:
      """
      UNWIND [null, [], [1]] AS l UNWIND l AS x RETURN x
      """
    Then the result should be, in order:
      | x |
      | 1 |

  Scenario: Each input row keeps its other variables
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 2] AS a UNWIND ['x', 'y'] AS b RETURN a, b
      """
    Then the result should be, in order:
      | a | b   |
      | 1 | 'x' |
      | 1 | 'y' |
      | 2 | 'x' |
      | 2 | 'y' |

  Scenario: A list comes from a parameter
    Given an empty graph
    And parameters are:
      | xs | [3, 1] |
    When executing query:
      """
      UNWIND $xs AS x RETURN x * 10 AS y
      """
    Then the result should be, in order:
      | y  |
      | 30 |
      | 10 |

  Scenario: Unwinding an integer is a type error
    Given an empty graph
    When executing query:
      """
      WITH 5 AS v UNWIND v AS x RETURN x
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType

  Scenario: Unwinding a map is a type error
    Given an empty graph
    When executing query:
      """
      WITH {a: 1} AS v UNWIND v AS x RETURN x
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType
