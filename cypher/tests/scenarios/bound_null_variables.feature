Feature: A variable bound to null never matches a pattern again

  Scenario: A null bound by OPTIONAL MATCH starts no expansion
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      OPTIONAL MATCH (n:Nobody) OPTIONAL MATCH (n)-->(m) RETURN n.id AS n, m.id AS m
      """
    Then the result should be, in any order:
      | n    | m    |
      | null | null |

  Scenario: A null bound by OPTIONAL MATCH is not a node scan
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      OPTIONAL MATCH (n:Nobody) OPTIONAL MATCH (n) RETURN n.id AS n
      """
    Then the result should be, in any order:
      | n    |
      | null |

  Scenario: A MATCH over a null end drops the row
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-->(x:Nobody) MATCH (a)-->(x) RETURN x.id AS x
      """
    Then the result should be empty

  Scenario: A MATCH from a null start drops the row
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      OPTIONAL MATCH (n:Nobody) MATCH (n)-->(m) RETURN m.id AS m
      """
    Then the result should be empty

  Scenario: A null relationship from OPTIONAL MATCH matches no relationship
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      OPTIONAL MATCH ()-[r:Nothing]->() OPTIONAL MATCH (a)-[r]->(b) RETURN r, a, b
      """
    Then the result should be, in any order:
      | r    | a    | b    |
      | null | null | null |

  Scenario: A null carried through WITH starts no expansion
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      OPTIONAL MATCH (n:Nobody) WITH n OPTIONAL MATCH (n)-[*1..2]->(m) RETURN n, m
      """
    Then the result should be, in any order:
      | n    | m    |
      | null | null |

  Scenario: Subqueries from a null start find nothing
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      OPTIONAL MATCH (n:Nobody)
      RETURN COUNT { MATCH (n)-->() } AS c, EXISTS { MATCH (n)-->() } AS e,
             EXISTS { MATCH (n)-->(m) RETURN m } AS q, [(n)-->(m) | m.id] AS l,
             COUNT { MATCH ()-->(n) } AS ends
      """
    Then the result should be, in any order:
      | c | e     | q     | l  | ends |
      | 0 | false | false | [] | 0    |

  Scenario: A pattern predicate over a null carried through WITH is false
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      OPTIONAL MATCH (n:Nobody) WITH n WHERE NOT (n)-->() RETURN n
      """
    Then the result should be, in any order:
      | n    |
      | null |

  Scenario: Nulls from UNWIND and from a comprehension's variable start no subquery
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      MATCH (a:A)
      UNWIND [a, null] AS x
      RETURN x.id AS x, EXISTS { (x)-->() } AS e, [y IN [x, null] | COUNT { (y)-->() }] AS counts
      """
    Then the result should be, in any order:
      | x    | e     | counts |
      | 1    | true  | [1, 0] |
      | null | false | [0, 0] |

  Scenario: Subqueries from bound starts and over names bound later still match
    Given an empty graph
    And having executed:
      """
      CREATE (:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-->(b)
      WITH a, b WHERE EXISTS { (b)<--(c) }
      MATCH (c:B)
      RETURN a.id AS a, COUNT { (b)<--() } AS n, c.id AS c
      """
    Then the result should be, in any order:
      | a | n | c |
      | 1 | 1 | 2 |
