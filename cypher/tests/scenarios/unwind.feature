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

  Scenario: Each row unwound beside a collected list builds on the list as it was
    Given an empty graph
    And having executed:
      """
      CREATE (:P {k: 1}), (:P {k: 2})
      """
    When executing query:
      """
      MATCH (p:P) WITH p ORDER BY p.k
      WITH collect(p.k) AS ks, collect(p) AS ps
      UNWIND [10, 20] AS i
      WITH ks, ps, i, ks + [i] AS more, ps[0] AS first
      CREATE (n:N {i: i, ks: more})
      SET n.ks = n.ks + ks, first.seen = coalesce(first.seen, []) + [i]
      RETURN i, ks, more, n.ks AS stored, size(ps) AS s
      """
    Then the result should be, in any order:
      | i  | ks     | more        | stored              | s |
      | 10 | [1, 2] | [1, 2, 10]  | [1, 2, 10, 1, 2]    | 2 |
      | 20 | [1, 2] | [1, 2, 20]  | [1, 2, 20, 1, 2]    | 2 |
    And the side effects should be:
      | +nodes      | 2 |
      | +labels     | 1 |
      | +properties | 5 |

  Scenario: A list written to many nodes from one row stays each node's own
    Given an empty graph
    When executing query:
      """
      WITH [1, 2] AS xs
      UNWIND range(1, 3) AS i
      CREATE (n:N {i: i})
      SET n.xs = xs
      WITH n, xs
      SET n.xs = n.xs + [n.i]
      WITH n, xs ORDER BY n.i
      RETURN n.i AS i, n.xs AS stored, xs
      """
    Then the result should be, in order:
      | i | stored    | xs     |
      | 1 | [1, 2, 1] | [1, 2] |
      | 2 | [1, 2, 2] | [1, 2] |
      | 3 | [1, 2, 3] | [1, 2] |
    And the side effects should be:
      | +nodes      | 3 |
      | +labels     | 1 |
      | +properties | 6 |
