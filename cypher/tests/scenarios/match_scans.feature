Feature: Node scans, index scans, filters and the fused scan

  Scenario: A scan without a label gives every node once
    Given an empty graph
    And having executed:
      """
      CREATE (:A {k: 1}), (:B {k: 2}), ({k: 3})
      """
    When executing query:
      """
      MATCH (n) RETURN n.k AS k
      """
    Then the result should be, in any order:
      | k |
      | 1 |
      | 2 |
      | 3 |

  Scenario: A label that no node carries gives no rows
    Given an empty graph
    And having executed:
      """
      CREATE (:A), (:B)
      """
    When executing query:
      """
      MATCH (n:Nobody) RETURN n
      """
    Then the result should be empty

  Scenario: A query part without a pattern runs once, on one empty row
    Given an empty graph
    When executing query:
      """
      RETURN 1 AS x
      """
    Then the result should be, in order:
      | x |
      | 1 |

  Scenario: A filter drops the rows whose predicate is null or false and keeps every other value
    Given an empty graph
    And having executed:
      """
      CREATE (:A {k: 0, name: 'zero'}), (:A {k: '', name: 'empty'}), (:A {k: [], name: 'list'}),
             (:A {k: false, name: 'false'}), (:A {name: 'missing'}), (:A {k: true, name: 'true'})
      """
    When executing query:
      """
      MATCH (n:A) WHERE n.k RETURN n.name AS name
      """
    Then the result should be, in any order:
      | name    |
      | 'zero'  |
      | 'empty' |
      | 'list'  |
      | 'true'  |

  Scenario: A missing property compares as null and drops the row
    Given an empty graph
    And having executed:
      """
      CREATE (:A {age: 40}), (:A)
      """
    When executing query:
      """
      MATCH (n:A) WHERE n.age > 30 RETURN n.age AS age
      """
    Then the result should be, in any order:
      | age |
      | 40  |

  Scenario: A predicate the compiler refuses filters by the same rule
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'ab'}), (:A {name: 'abcd'}), (:A)
      """
    When executing query:
      """
      MATCH (n:A) WHERE size(n.name) > 2 RETURN n.name AS name
      """
    Then the result should be, in any order:
      | name   |
      | 'abcd' |

  Scenario: A comparison with the constant on the left
    Given an empty graph
    And having executed:
      """
      UNWIND range(0, 59) AS k CREATE (:A {k: k})
      """
    When executing query:
      """
      MATCH (n:A) WHERE 2 > n.k RETURN n.k AS k
      """
    Then the result should be, in any order:
      | k |
      | 0 |
      | 1 |

  Scenario: An error of the predicate fails the query
    Given an empty graph
    And having executed:
      """
      CREATE (:A {k: 1}), (:A {k: 2}), (:A {k: 'x'})
      """
    When executing query:
      """
      MATCH (n:A) WHERE n.k - 1 >= 0 RETURN n.k AS k
      """
    Then a TypeError should be raised at runtime: *

  Scenario: The fused scan keeps a node whose filter is a string
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 60) AS i CREATE (:A {i: i, s: 'yes'})
      """
    When executing query:
      """
      MATCH (n:A) WHERE n.s AND n.i > 58 RETURN n.i AS i
      """
    Then the result should be, in any order:
      | i  |
      | 59 |
      | 60 |

  Scenario: Projected properties that some nodes lack are null, of any kind
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 60) AS i CREATE (:A {i: i})
      """
    And having executed:
      """
      CREATE (:A {i: 2.5}), (:A {i: 'x'}), (:A)
      """
    When executing query:
      """
      MATCH (n:A) WHERE n.i IS NULL OR n.i = 2.5 OR n.i = 'x' OR n.i = 1 RETURN n.i AS i, n.never AS never
      """
    Then the result should be, in any order:
      | i    | never |
      | 1    | null  |
      | 2.5  | null  |
      | 'x'  | null  |
      | null | null  |

  Scenario: An integer column with a float and a string in a later block keeps them
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 1100) AS i CREATE (:A {i: i})
      """
    And having executed:
      """
      CREATE (:A {i: 0.5}), (:A {i: 'text'})
      """
    When executing query:
      """
      MATCH (n:A) RETURN n.i AS i ORDER BY i LIMIT 2
      """
    Then the result should be, in order:
      | i      |
      | 'text' |
      | 0.5    |

  Scenario: An integer column with a float in a later block, all rows
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 1100) AS i CREATE (:A {i: i})
      """
    And having executed:
      """
      CREATE (:A {i: 0.5})
      """
    When executing query:
      """
      MATCH (n:A) WITH n.i AS i WHERE i < 1 RETURN i
      """
    Then the result should be, in order:
      | i   |
      | 0.5 |

  Scenario: DISTINCT over the fused scan collapses duplicate rows
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 60) AS i CREATE (:A {m: i % 3})
      """
    When executing query:
      """
      MATCH (n:A) RETURN DISTINCT n.m AS m
      """
    Then the result should be, in any order:
      | m |
      | 0 |
      | 1 |
      | 2 |

  Scenario: DISTINCT over the fused scan on a label without nodes
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 60) AS i CREATE (:A {m: i})
      """
    When executing query:
      """
      MATCH (n:B) RETURN DISTINCT n.m AS m
      """
    Then the result should be empty

  Scenario: DISTINCT over the fused scan keys rows as the projection does
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 60) AS i CREATE (:A {x: CASE WHEN i % 2 = 0 THEN 0.0 / 0.0 ELSE 'a' END})
      """
    When executing query:
      """
      MATCH (n:A) RETURN DISTINCT n.x AS x
      """
    Then the result should be, in any order:
      | x   |
      | NaN |
      | 'a' |

  Scenario Outline: A property read twice in one projection gives its value in each column, on graphs of every size
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, <n>) AS i CREATE (:A {k: i, w: 7, s: 's' + toString(i)})
      """
    When executing query:
      """
      MATCH (a:A) WITH a.k AS x, a.k AS y RETURN count(x) AS cx, count(y) AS cy, sum(x) - sum(y) AS d
      """
    Then the result should be, in any order:
      | cx  | cy  | d |
      | <n> | <n> | 0 |
    When executing query:
      """
      MATCH (a:A) WHERE a.k >= <n> - 1 RETURN a.k AS x, a.w AS w, a.k AS y
      """
    Then the result should be, in any order:
      | x      | w | y      |
      | <m>    | 7 | <m>    |
      | <n>    | 7 | <n>    |
    When executing query:
      """
      MATCH (a:A) WHERE a.k = <n> RETURN a.s AS x, a.k AS k, a.s AS y, a.k AS j
      """
    Then the result should be, in any order:
      | x     | k   | y     | j   |
      | '<s>' | <n> | '<s>' | <n> |
    When executing query:
      """
      MATCH (a:A) RETURN min(a.k) AS lo, max(a.k) AS hi, count(a.k) AS c
      """
    Then the result should be, in any order:
      | lo | hi  | c   |
      | 1  | <n> | <n> |
    When executing query:
      """
      MATCH (a:A) RETURN a.k AS x, a.k AS y ORDER BY a.k DESC, a.k LIMIT 1
      """
    Then the result should be, in order:
      | x   | y   |
      | <n> | <n> |

    Examples:
      | n    | m    | s     |
      | 2    | 1    | s2    |
      | 49   | 48   | s49   |
      | 50   | 49   | s50   |
      | 1100 | 1099 | s1100 |
