Feature: Products of unconnected pattern parts and equality joins

  Scenario: A product pairs every row of one side with every row of the other
    Given an empty graph
    And having executed:
      """
      CREATE (:A {n: 1}), (:A {n: 2}), (:B {n: 1}), (:B {n: 2}), (:B {n: 3})
      """
    When executing query:
      """
      MATCH (a:A), (b:B) RETURN a.n AS a, b.n AS b
      """
    Then the result should be, in any order:
      | a | b |
      | 1 | 1 |
      | 1 | 2 |
      | 1 | 3 |
      | 2 | 1 |
      | 2 | 2 |
      | 2 | 3 |

  Scenario: A product with an empty side is empty
    Given an empty graph
    And having executed:
      """
      CREATE (:A {n: 1})
      """
    When executing query:
      """
      MATCH (a:A), (b:B) RETURN a, b
      """
    Then the result should be empty

  Scenario: An equality join pairs the rows with equal keys
    Given an empty graph
    And having executed:
      """
      CREATE (:L {n: 'l1', k: 1}), (:L {n: 'l2', k: 2}), (:L {n: 'l3', k: 1}),
             (:R {n: 'r1', k: 1}), (:R {n: 'r2', k: 3}), (:R {n: 'r3', k: 2})
      """
    When executing query:
      """
      MATCH (l:L), (r:R) WHERE l.k = r.k RETURN l.n AS l, r.n AS r
      """
    Then the result should be, in any order:
      | l    | r    |
      | 'l1' | 'r1' |
      | 'l3' | 'r1' |
      | 'l2' | 'r3' |

  Scenario: Join keys follow the query's equality
    Given an empty graph
    And having executed:
      """
      CREATE (:L {n: 'int', k: 1}), (:L {n: 'half', k: 0.5}), (:L {n: 'zero', k: 0}), (:L {n: 'big', k: 1.0e19}),
             (:L {n: 'a', k: 'a'}), (:L {n: 'null'}), (:L {n: 'nan', k: 0.0 / 0.0}), (:L {n: 'list', k: [1]}),
             (:R {n: 'float', k: 1.0}), (:R {n: 'half', k: 0.5}), (:R {n: 'negzero', k: -0.0}), (:R {n: 'bigint', k: 9223372036854775807}),
             (:R {n: 'A', k: 'A'}), (:R {n: 'null'}), (:R {n: 'nan', k: 0.0 / 0.0}), (:R {n: 'list', k: [1.0]})
      """
    When executing query:
      """
      MATCH (l:L), (r:R) WHERE l.k = r.k RETURN l.n AS l, r.n AS r
      """
    Then the result should be, in any order:
      | l      | r         |
      | 'int'  | 'float'   |
      | 'half' | 'half'    |
      | 'zero' | 'negzero' |
      | 'list' | 'list'    |

  Scenario: Two key pairs must both be equal
    Given an empty graph
    And having executed:
      """
      CREATE (:L {n: 'l1', x: 1, y: 1}), (:L {n: 'l2', x: 1, y: 2}), (:R {n: 'r1', x: 1, y: 2})
      """
    When executing query:
      """
      MATCH (l:L), (r:R) WHERE l.x = r.x AND r.y = l.y RETURN l.n AS l, r.n AS r
      """
    Then the result should be, in any order:
      | l    | r    |
      | 'l2' | 'r1' |

  Scenario: The other conjuncts still filter the joined rows
    Given an empty graph
    And having executed:
      """
      CREATE (:L {n: 'l1', k: 1}), (:L {n: 'l2', k: 1}), (:R {n: 'r1', k: 1})
      """
    When executing query:
      """
      MATCH (l:L), (r:R) WHERE l.k = r.k AND l.n <> 'l1' RETURN l.n AS l, r.n AS r
      """
    Then the result should be, in any order:
      | l    | r    |
      | 'l2' | 'r1' |

  Scenario: A key that fails fails the query
    Given an empty graph
    And having executed:
      """
      CREATE (:L {k: 1}), (:L {k: 'x'}), (:R {k: 1})
      """
    When executing query:
      """
      MATCH (l:L), (r:R) WHERE l.k - 1 = r.k RETURN l, r
      """
    Then a TypeError should be raised at runtime: *

  Scenario: LIMIT over a product
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 5) AS i CREATE (:A {i: i}), (:B {i: i})
      """
    When executing query:
      """
      MATCH (a:A), (b:B) WITH a, b ORDER BY a.i, b.i RETURN a.i AS a, b.i AS b LIMIT 2
      """
    Then the result should be, in order:
      | a | b |
      | 1 | 1 |
      | 1 | 2 |

  Scenario: A product whose side writes sees all of that side's writes
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 3) AS x CREATE (:W {x: x}) WITH x MATCH (b:W) RETURN x, b.x AS y
      """
    Then the result should be, in any order:
      | x | y |
      | 1 | 1 |
      | 1 | 2 |
      | 1 | 3 |
      | 2 | 1 |
      | 2 | 2 |
      | 2 | 3 |
      | 3 | 1 |
      | 3 | 2 |
      | 3 | 3 |
    And the side effects should be:
      | +nodes      | 3 |
      | +labels     | 1 |
      | +properties | 3 |
