Feature: ORDER BY

  Scenario: Equal keys keep their input order, ascending and descending
    Given an empty graph
    When executing query:
      """
      UNWIND [{g: 1, i: 'a'}, {g: 0, i: 'b'}, {g: 1, i: 'c'}, {g: 0, i: 'd'}, {g: 1.0, i: 'e'}] AS r
      RETURN r.i AS i ORDER BY r.g
      """
    Then the result should be, in order:
      | i   |
      | 'b' |
      | 'd' |
      | 'a' |
      | 'c' |
      | 'e' |
    When executing query:
      """
      UNWIND [{g: 1, i: 'a'}, {g: 0, i: 'b'}, {g: 1, i: 'c'}, {g: 0, i: 'd'}, {g: 1.0, i: 'e'}] AS r
      RETURN r.i AS i ORDER BY r.g DESC
      """
    Then the result should be, in order:
      | i   |
      | 'a' |
      | 'c' |
      | 'e' |
      | 'b' |
      | 'd' |

  Scenario: Values of different kinds follow the total order, nulls last ascending
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 'b', null, true, 2.5, [1], {k: 1}, 'a', false] AS x
      RETURN x ORDER BY x
      """
    Then the result should be, in order:
      | x      |
      | {k: 1} |
      | [1]    |
      | 'a'    |
      | 'b'    |
      | false  |
      | true   |
      | 1      |
      | 2.5    |
      | null   |

  Scenario: Nulls come first descending
    Given an empty graph
    When executing query:
      """
      UNWIND [2, null, 'x', 1] AS x
      RETURN x ORDER BY x DESC
      """
    Then the result should be, in order:
      | x    |
      | null |
      | 2    |
      | 1    |
      | 'x'  |

  Scenario: Several keys, the first descending and the second ascending
    Given an empty graph
    When executing query:
      """
      UNWIND [[1, 'b'], [2, 'z'], [1, 'a'], [2, 'y']] AS p
      RETURN p[0] AS x, p[1] AS y ORDER BY x DESC, y
      """
    Then the result should be, in order:
      | x | y   |
      | 2 | 'y' |
      | 2 | 'z' |
      | 1 | 'a' |
      | 1 | 'b' |

  Scenario: Ordering by a projected column, by an expression over it and by an unprojected property
    Given an empty graph
    And having executed:
      """
      CREATE (:P {name: 'ann', age: 30}), (:P {name: 'bob', age: 25}), (:P {name: 'cy', age: 35}),
             (:P {name: 'dee'})
      """
    When executing query:
      """
      MATCH (p:P) RETURN p.name AS name, p.age AS age ORDER BY age DESC
      """
    Then the result should be, in order:
      | name  | age  |
      | 'dee' | null |
      | 'cy'  | 35   |
      | 'ann' | 30   |
      | 'bob' | 25   |
    When executing query:
      """
      MATCH (p:P) RETURN p.name AS name, p.age AS age ORDER BY -age
      """
    Then the result should be, in order:
      | name  | age  |
      | 'cy'  | 35   |
      | 'ann' | 30   |
      | 'bob' | 25   |
      | 'dee' | null |
    When executing query:
      """
      MATCH (p:P) RETURN p.name AS name ORDER BY p.age
      """
    Then the result should be, in order:
      | name  |
      | 'bob' |
      | 'ann' |
      | 'cy'  |
      | 'dee' |

  Scenario: A key that fails to evaluate sorts as null
    Given an empty graph
    When executing query:
      """
      UNWIND [3, 'x', 1] AS v
      RETURN v ORDER BY v * 2
      """
    Then the result should be, in order:
      | v   |
      | 1   |
      | 3   |
      | 'x' |

  Scenario: SKIP and LIMIT page the sorted rows
    Given an empty graph
    When executing query:
      """
      UNWIND [5, 3, 9, 1, 7] AS x
      RETURN x ORDER BY x SKIP 1 LIMIT 3
      """
    Then the result should be, in order:
      | x |
      | 3 |
      | 5 |
      | 7 |

  Scenario: A limit over a sort takes the first rows of the whole sort
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 100) AS x
      WITH x ORDER BY x DESC LIMIT 3
      RETURN x
      """
    Then the result should be, in order:
      | x   |
      | 100 |
      | 99  |
      | 98  |

  Scenario: DISTINCT comes before SKIP and LIMIT
    Given an empty graph
    When executing query:
      """
      UNWIND [3, 1, 3, 2, 1, 2] AS x
      RETURN DISTINCT x ORDER BY x SKIP 1 LIMIT 2
      """
    Then the result should be, in order:
      | x |
      | 2 |
      | 3 |
    When executing query:
      """
      UNWIND [1, 1, 1, 2, 3] AS x
      RETURN DISTINCT x LIMIT 2
      """
    Then the result should be, in order:
      | x |
      | 1 |
      | 2 |

  Scenario: Node properties over more than 64 rows sort as evaluation sorts them
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 100) AS i
      CREATE (:N {i: i, age: CASE WHEN i % 10 = 0 THEN toString(i) ELSE i % 7 END})
      """
    And having executed:
      """
      UNWIND range(101, 105) AS i CREATE (:N {i: i})
      """
    When executing query:
      """
      MATCH (n:N) RETURN n.i AS i ORDER BY n.age, n.i DESC LIMIT 6
      """
    Then the result should be, in order:
      | i   |
      | 10  |
      | 100 |
      | 20  |
      | 30  |
      | 40  |
      | 50  |
    When executing query:
      """
      MATCH (n:N) RETURN n.i AS i ORDER BY n.age DESC, n.i LIMIT 7
      """
    Then the result should be, in order:
      | i   |
      | 101 |
      | 102 |
      | 103 |
      | 104 |
      | 105 |
      | 6   |
      | 13  |

  Scenario: Integer node properties over more than 64 rows, ties in input order
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 80) AS i CREATE (:N {i: i, g: i % 3})
      """
    When executing query:
      """
      MATCH (n:N)
      WITH n ORDER BY n.i
      WITH n ORDER BY n.g DESC LIMIT 4
      RETURN n.i AS i
      """
    Then the result should be, in order:
      | i  |
      | 2  |
      | 5  |
      | 8  |
      | 11 |

  Scenario: Rows that hold no node where a node property is read sort as evaluation sorts them
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 60) AS i CREATE (:N {i: i, v: i % 4})
      """
    When executing query:
      """
      UNWIND range(1, 70) AS i
      OPTIONAL MATCH (n:N {i: i})
      RETURN i ORDER BY n.v DESC, i LIMIT 5
      """
    Then the result should be, in order:
      | i  |
      | 61 |
      | 62 |
      | 63 |
      | 64 |
      | 65 |
    When executing query:
      """
      UNWIND range(1, 70) AS i
      OPTIONAL MATCH (n:N {i: i})
      WITH i, CASE WHEN n IS NULL THEN {v: i - 100} ELSE n END AS x
      RETURN i ORDER BY x.v, i LIMIT 4
      """
    Then the result should be, in order:
      | i  |
      | 61 |
      | 62 |
      | 63 |
      | 64 |

  Scenario: Integers and floats under one property over more than 64 rows compare as numbers
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 70) AS i
      CREATE (:F {i: i, v: CASE WHEN i % 10 = 0 THEN i / 10 + 0.5 WHEN i = 7 THEN 4.0 ELSE i % 5 END})
      """
    When executing query:
      """
      MATCH (n:F) RETURN n.v AS v, n.i AS i ORDER BY n.v DESC, n.i LIMIT 7
      """
    Then the result should be, in order:
      | v   | i  |
      | 7.5 | 70 |
      | 6.5 | 60 |
      | 5.5 | 50 |
      | 4.5 | 40 |
      | 4   | 4  |
      | 4.0 | 7  |
      | 4   | 9  |

  Scenario: Two node variables over more than 64 rows
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 9) AS i CREATE (:A {k: i, x: i % 3}), (:B {y: i})
      """
    When executing query:
      """
      MATCH (a:A), (b:B) RETURN a.k AS k, b.y AS y ORDER BY a.x DESC, b.y DESC, a.k LIMIT 4
      """
    Then the result should be, in order:
      | k | y |
      | 2 | 9 |
      | 5 | 9 |
      | 8 | 9 |
      | 2 | 8 |

  Scenario: Sorting by an alias of a random value sorts the values returned
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 100) AS r
      WITH rand() AS x ORDER BY x
      WITH collect(x) AS xs
      RETURN size(xs) AS n, all(i IN range(1, size(xs) - 1) WHERE xs[i - 1] <= xs[i]) AS sorted
      """
    Then the result should be, in order:
      | n   | sorted |
      | 100 | true   |
    When executing query:
      """
      UNWIND range(1, 100) AS r
      WITH DISTINCT toInteger(rand() * 10) AS x ORDER BY x DESC
      WITH collect(x) AS xs
      RETURN all(i IN range(1, size(xs) - 1) WHERE xs[i - 1] > xs[i]) AS sorted
      """
    Then the result should be, in order:
      | sorted |
      | true   |
