Feature: UNION

  Scenario: UNION ALL keeps every row, the left part first
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 2] AS x RETURN x
      UNION ALL
      UNWIND [2, 3, 1] AS x RETURN x
      """
    Then the result should be, in order:
      | x |
      | 1 |
      | 2 |
      | 2 |
      | 3 |
      | 1 |

  Scenario: UNION keeps each distinct row once, in order of first occurrence
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 2] AS x RETURN x
      UNION
      UNWIND [2, 3, 1] AS x RETURN x
      """
    Then the result should be, in order:
      | x |
      | 1 |
      | 2 |
      | 3 |

  Scenario: An integer and an equal float are one row under UNION
    Given an empty graph
    When executing query:
      """
      RETURN 1 AS x
      UNION
      RETURN 1.0 AS x
      """
    Then the result should be, in order:
      | x |
      | 1 |

  Scenario: Three parts fold into one result
    Given an empty graph
    When executing query:
      """
      RETURN 1 AS x
      UNION ALL
      RETURN 2 AS x
      UNION ALL
      RETURN 1 AS x
      """
    Then the result should be, in order:
      | x |
      | 1 |
      | 2 |
      | 1 |
