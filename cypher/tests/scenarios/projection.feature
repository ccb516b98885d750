Feature: Projection

  Scenario: Plain variables are copied under their new names
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 2] AS a WITH a, a * 2 AS b RETURN a, b AS x
      """
    Then the result should be, in order:
      | a | x |
      | 1 | 2 |
      | 2 | 4 |

  Scenario: Variables that are not projected are not visible later
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 2] AS a WITH a AS b RETURN b
      """
    Then the result should be, in order:
      | b |
      | 1 |
      | 2 |

  Scenario: DISTINCT keeps first occurrences in order, null once
    Given an empty graph
    When executing query:
      """
      UNWIND [null, 1, 1, 2, null] AS x RETURN DISTINCT x
      """
    Then the result should be, in order:
      | x    |
      | null |
      | 1    |
      | 2    |

  Scenario: DISTINCT treats an integral float as the integer, but not inside lists
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 1.0, [1], [1.0]] AS x RETURN DISTINCT x
      """
    Then the result should be, in order:
      | x     |
      | 1     |
      | [1]   |
      | [1.0] |

  Scenario: DISTINCT over several columns keeps rows that differ in a null
    Given an empty graph
    When executing query:
      """
      UNWIND [[1, null], [1, 2], [1, null]] AS p RETURN DISTINCT p[0] AS a, p[1] AS b
      """
    Then the result should be, in order:
      | a | b    |
      | 1 | null |
      | 1 | 2    |

  Scenario: WITH WHERE filters the projected rows and sees projected columns
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 2, 3, 4] AS a WITH a, a % 2 AS odd WHERE odd = 1 RETURN a
      """
    Then the result should be, in order:
      | a |
      | 1 |
      | 3 |

  Scenario: A WHERE that yields a non-boolean keeps the row, null drops it
    Given an empty graph
    When executing query:
      """
      UNWIND [1, null, 'x'] AS v WITH v WHERE v RETURN v
      """
    Then the result should be, in order:
      | v   |
      | 1   |
      | 'x' |

  Scenario: DISTINCT after WHERE keeps the first surviving occurrence
    Given an empty graph
    When executing query:
      """
      UNWIND [3, 1, 3, 2, 1] AS a WITH DISTINCT a WHERE a > 1 RETURN a
      """
    Then the result should be, in order:
      | a |
      | 3 |
      | 2 |

  Scenario: An item error fails the query
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 'a'] AS v RETURN v + 1 AS w
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType

  # Drawn once, the index is 0 for about 1000 rows of 2000 (1250 is more
  # than ten standard deviations away); drawn again after a null, for 1500.
  Scenario: A list index is evaluated once, also when its value is not an integer
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 2000) AS i
      WITH [10, 20] AS v
      WITH v[CASE WHEN rand() < 0.5 THEN 0 ELSE null END] AS x
      RETURN count(x) < 1250 AS drawn_once, count(*) AS rows
      """
    Then the result should be, in any order:
      | drawn_once | rows |
      | true       | 2000 |
