Feature: OPTIONAL MATCH keeps every input row

  Scenario: An empty input gives no rows
    Given an empty graph
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-->(b) RETURN a, b
      """
    Then the result should be empty

  Scenario: A row whose pattern matches nothing comes out with nulls
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'lonely'})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[r]->(b) RETURN a.name AS a, r, b
      """
    Then the result should be, in any order:
      | a        | r    | b    |
      | 'lonely' | null | null |

  Scenario: A null start matches nothing and keeps the row
    Given an empty graph
    When executing query:
      """
      OPTIONAL MATCH (a:Nobody) OPTIONAL MATCH (a)-[r]->(b) RETURN a, r, b
      """
    Then the result should be, in any order:
      | a    | r    | b    |
      | null | null | null |

  Scenario: Several matches give one row each
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T]->(:B {name: 'b1'}), (a)-[:T]->(:B {name: 'b2'}), (:A {name: 'c'})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) RETURN a.name AS a, b.name AS b
      """
    Then the result should be, in any order:
      | a   | b    |
      | 'a' | 'b1' |
      | 'a' | 'b2' |
      | 'c' | null |

  Scenario: A bound target takes only the relationships to it
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:T {id: 1}]->(b:B {name: 'b'}), (a)-[:T {id: 2}]->(:B {name: 'c'})
      """
    When executing query:
      """
      MATCH (a:A), (b:B) OPTIONAL MATCH (a)-[r:T]->(b) RETURN b.name AS b, r.id AS r
      """
    Then the result should be, in any order:
      | b   | r |
      | 'b' | 1 |
      | 'c' | 2 |

  Scenario: A relationship bound in the same pattern is not used again
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'})-[:T]->(:B {name: 'b'})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[r1]-(x)-[r2]-(y) RETURN a.name AS a, x, y
      """
    Then the result should be, in any order:
      | a   | x    | y    |
      | 'a' | null | null |

  Scenario: A loop read in both directions matches once
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:T {id: 7}]->(a)
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[r]-(b) RETURN r.id AS r
      """
    Then the result should be, in any order:
      | r |
      | 7 |

  Scenario: A variable-length optional pattern from zero hops
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T]->(:B {name: 'b'})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[r:T*0..1]->(x) RETURN x.name AS x, size(r) AS hops
      """
    Then the result should be, in any order:
      | x   | hops |
      | 'a' | 0    |
      | 'b' | 1    |

  Scenario: A predicate of the optional pattern that is null drops the match, not the row
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T]->(:B {name: 'b'}), (a)-[:T]->(:B {name: 'c', k: 1})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) WHERE b.k = 1 RETURN a.name AS a, b.name AS b
      """
    Then the result should be, in any order:
      | a   | b   |
      | 'a' | 'c' |
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) WHERE b.k = 2 RETURN a.name AS a, b.name AS b
      """
    Then the result should be, in any order:
      | a   | b    |
      | 'a' | null |

  Scenario: A label test on a node bound before
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'}), (:B {name: 'b'})
      """
    When executing query:
      """
      MATCH (n) OPTIONAL MATCH (n:A) RETURN n.name AS n
      """
    Then the result should be, in any order:
      | n   |
      | 'a' |
      | 'b' |

  Scenario: An error in the optional pattern fails the query
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:T]->(:B {k: 'x'})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) WHERE b.k - 1 > 0 RETURN b
      """
    Then a TypeError should be raised at runtime: *

  Scenario: An optional pattern of two unconnected parts matches both or neither
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'}), (:B {name: 'b1'}), (:B {name: 'b2'})
      """
    When executing query:
      """
      MATCH (a:A)
      OPTIONAL MATCH (b:B), (c:C)
      RETURN a.name AS a, b, c
      """
    Then the result should be, in any order:
      | a   | b    | c    |
      | 'a' | null | null |
    When executing query:
      """
      MATCH (a:A)
      OPTIONAL MATCH (b:B), (x:A)
      RETURN a.name AS a, b.name AS b, x.name AS x
      """
    Then the result should be, in any order:
      | a   | b    | x   |
      | 'a' | 'b1' | 'a' |
      | 'a' | 'b2' | 'a' |

  Scenario: An optional pattern of two parts keeps the row's bindings and its relationships apart
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T]->(:B {name: 'b'}), (:A {name: 'z'})
      """
    When executing query:
      """
      MATCH (a:A)
      OPTIONAL MATCH (a)-[r:T]->(b), (c)-[s:T]->(d)
      RETURN a.name AS a, b.name AS b, d.name AS d
      """
    Then the result should be, in any order:
      | a   | b    | d    |
      | 'a' | null | null |
      | 'z' | null | null |
    When executing query:
      """
      MATCH (a:A)
      OPTIONAL MATCH (a)-[:T]->(b), (c:A)
      WHERE c <> a
      RETURN a.name AS a, b.name AS b, c.name AS c
      """
    Then the result should be, in any order:
      | a   | b   | c    |
      | 'a' | 'b' | 'z'  |
      | 'z' | null | null |

  Scenario: An optional pattern that an index answers
    Given an empty graph
    And having executed:
      """
      CREATE INDEX ON :P(id)
      """
    And having executed:
      """
      CREATE (:A), (:P {id: 1})-[:T]->(:Q {name: 'q'}), (:P {id: 2}), (:P {id: 3})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (p:P {id: 1}) RETURN p.id AS id
      """
    Then the result should be, in any order:
      | id |
      | 1  |
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (p:P {id: 9}) RETURN p.id AS id
      """
    Then the result should be, in any order:
      | id   |
      | null |
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (p:P) WHERE p.id >= 2 RETURN p.id AS id
      """
    Then the result should be, in any order:
      | id |
      | 2  |
      | 3  |
    When executing query:
      """
      MATCH (p:P) OPTIONAL MATCH (p:P {id: 1})-[:T]->(q) RETURN p.id AS id, q.name AS q
      """
    Then the result should be, in any order:
      | id | q    |
      | 1  | 'q'  |
      | 2  | null |
      | 3  | null |
